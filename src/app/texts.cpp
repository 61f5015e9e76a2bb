#include "app/texts.h"

#include <QLocale>

namespace app {

QString number(std::uint64_t n) { return QLocale(QLocale::French).toString(qulonglong(n)); }

QString count(std::uint64_t n, const char* singular, const char* plural)
{
    return number(n) + ' ' + QString::fromUtf8(n < 2 ? singular : plural);  // French: 0 and 1 are singular
}

QString status_text(package::Status status)
{
    switch (status) {
    case package::Status::converted: return QString::fromUtf8("✓ converti");
    case package::Status::untextured: return QString::fromUtf8("⚠ sans texture");
    default: return QString::fromUtf8("✗ ignoré");
    }
}

QString reason_sentence(const std::string& code)
{
    if (code == "no-diffuse-url") return QString::fromUtf8("le modèle n'a pas d'image de texture");
    if (code == "diffuse-unavailable") return QString::fromUtf8("l'image de texture n'a pas pu être obtenue");
    if (code == "no-texture-in-bundle") return QString::fromUtf8("le bundle ne contient aucune texture");
    return QString::fromStdString(code);
}

QString stage_word(const std::string& code)
{
    if (code == "download" || code.empty()) return QString::fromUtf8("téléchargement");
    if (code == "convert") return QString::fromUtf8("conversion");
    return QString::fromStdString(code);
}

QString shortened(const QString& text, int limit)
{
    if (text.size() <= limit) return text;
    int cut = limit - 1;
    while (cut > limit / 2 && !text[cut].isSpace()) --cut;
    if (cut <= limit / 2) cut = limit - 1;  // one long word: cut inside it
    return text.left(cut).trimmed() + QString::fromUtf8("…");
}


QString confidence_word(const std::string& code)
{
    if (code == "high") return QString::fromUtf8("sûre");
    if (code == "medium") return QString::fromUtf8("probable");
    if (code == "proxy") return QString::fromUtf8("empruntée");
    if (code == "none") return QString::fromUtf8("aucune");
    return QString::fromStdString(code);
}

}  // namespace app
