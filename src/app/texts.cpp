#include "app/texts.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "common/common.h"

namespace app {

std::string count_text(long long n, const std::string& singular, const std::string& plural)
{
    return std::to_string(n) + " " + (n < 2 && n > -2 ? singular : plural);
}

std::string duration_text(long long seconds)
{
    if (seconds < 0) seconds = 0;
    auto two = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min " + two(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + two(seconds / 60 % 60) + " min";
}

std::string shorten(const std::string& text, std::size_t limit)
{
    if (common::count_chars(text) <= limit || limit == 0) return text;
    std::string cut = common::cut_chars(text, limit - 1);
    // Back to the last space when the cut fell inside a word; a single long word is cut.
    if (text[cut.size()] != ' ') {
        const std::size_t space = cut.find_last_of(' ');
        if (space != std::string::npos && space > 0) cut.resize(space);
    }
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == ',' || cut.back() == ':')) cut.pop_back();
    return cut + "…";
}

void load_french(QApplication& qapp)
{
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* name : {"qtbase", "qt"}) {
        auto* translator = new QTranslator(&qapp);
        if (translator->load(QLocale(QLocale::French), name, "_", folder)) {
            qapp.installTranslator(translator);
            return;
        }
        delete translator;
    }
}

}  // namespace app
