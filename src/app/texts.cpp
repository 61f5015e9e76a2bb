/*
 * Turns counts, durations, statuses, codes and stored messages into the window's French texts. The
 * std::string and QString forms share their work: count_text goes through count and number, and
 * shortened goes through shorten. Numbers name the French locale themselves, so they do not depend
 * on load_french having run; that function sets the application's default locale and installs Qt's
 * own translations.
 */
#include "app/texts.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "common/common.h"

namespace app {

std::string count_text(long long n, const std::string& singular, const std::string& plural)
{
    // A negative count becomes 0 before the conversion to unsigned, which would turn -1 into a
    // huge number.
    return count(std::uint64_t(std::max(n, 0LL)), singular.c_str(), plural.c_str()).toStdString();
}

std::string duration_text(long long seconds)
{
    if (seconds < 0) seconds = 0;
    // Pads to two digits, for every part but the leading one, so that 185 seconds read "3 min 05
    // s".
    auto two = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min " + two(seconds % 60) + " s";
    // From an hour on the seconds are dropped, not rounded: 3725 gives 3725 / 60 = 62 minutes, 62
    // % 60 = 2, so "1 h 02 min".
    return std::to_string(seconds / 3600) + " h " + two(seconds / 60 % 60) + " min";
}

std::string shorten(const std::string& text, std::size_t limit)
{
    // A limit of 0 returns the text whole; without this test, limit - 1 would wrap round to the
    // largest size.
    if (common::count_chars(text) <= limit || limit == 0) return text;
    // One character is kept back for the "…". The cut has to be a byte-for-byte start of the text,
    // because the next test reads the byte just after it to tell whether a word was split. With
    // "bonjour le monde" and a limit of 13, the cut is "bonjour le m", the next byte is "o", and
    // the result is "bonjour le…".
    std::string cut = common::cut_chars(text, limit - 1);
    // Back to the last space when the cut fell inside a word; a single long word is cut.
    if (text[cut.size()] != ' ') {
        const std::size_t space = cut.find_last_of(' ');
        // A space at the very start is not used, as cutting there would leave nothing of the text.
        if (space != std::string::npos && space > 0) cut.resize(space);
    }
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == ',' || cut.back() == ':')) cut.pop_back();
    return cut + "…";
}

void load_french(QApplication& qapp)
{
    // Reaches only the default QLocale objects made after this call, so it belongs before the code
    // that formats with them.
    QLocale::setDefault(QLocale(QLocale::French, QLocale::France));
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // The first catalogue that loads is the only one installed, "qtbase" being tried before "qt".
    // When neither loads, Qt's texts stay untranslated and nothing is reported.
    for (const char* name : {"qtbase", "qt"}) {
        // Owned by the application, since installTranslator does not take ownership and the
        // translator must outlive this function.
        auto* translator = new QTranslator(&qapp);
        if (translator->load(QLocale(QLocale::French), name, "_", folder)) {
            qapp.installTranslator(translator);
            return;
        }
        delete translator;
    }
}

// ---- the package browser's words ----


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
    // Any status other than the two above reads as skipped, including one added to the enum later.
    default: return QString::fromUtf8("✗ ignoré");
    }
}

QString reason_sentence(common::UntexturedReason reason)
{
    switch (reason) {
    case common::UntexturedReason::no_diffuse_url: return QString::fromUtf8("le modèle n'a pas d'image de texture");
    case common::UntexturedReason::diffuse_unavailable: return QString::fromUtf8("l'image de texture n'a pas pu être obtenue");
    case common::UntexturedReason::no_texture_in_bundle: return QString::fromUtf8("le bundle ne contient aucune texture");
    default: return QString::fromUtf8("aucune texture");
    }
}

QString missing_parts_sentence(const std::vector<std::string>& parts)
{
    constexpr std::size_t NAMED = 10;  // a package may list any number: the first ones are named
    QStringList names;
    // Each name is also cut to 60 characters, so that neither many parts nor long names can make
    // the sentence grow without bound.
    for (std::size_t i = 0; i < parts.size() && i < NAMED; ++i) names << QString::fromStdString(common::cut_chars(parts[i], 60));
    // The count in the sentence stays the full one: 12 parts give "il manque 12 pièces", ten names
    // and "…".
    if (parts.size() > NAMED) names << QString::fromUtf8("…");
    return (parts.size() < 2 ? QString::fromUtf8("il manque 1 pièce, non téléchargée : ")
                             : QString::fromUtf8("il manque %1 pièces, non téléchargées : ").arg(number(parts.size()))) +
           names.join(", ");
}

QString stored_message(const std::string& text)
{
    // The pairs are applied in this order, each to the result of the ones before. An entry whose
    // English contains another entry's English must come before it, or the shorter one is replaced
    // first and the longer no longer matches.
    static const std::pair<const char*, const char*> french[] = {
        // glTF reading
        {"Invalid glTF binary.", "GLB invalide."},
        {"Insufficient Chunk1(BIN) data size.", "bloc binaire du GLB trop court."},
        {"Invalid `byteLength'", "« byteLength » invalide"},
        // PNG decoding
        {"invalid IHDR chunk size", "taille du bloc IHDR invalide"},
        {"missing IHDR chunk", "bloc IHDR manquant"},
        {"invalid signature", "signature invalide"},
        {"invalid chunk checksum", "somme de contrôle de bloc invalide"},
        {"invalid chunk length", "longueur de bloc invalide"},
        {"unknown critical chunk", "bloc critique inconnu"},
        {"invalid image width", "largeur d'image invalide"},
        {"invalid image height", "hauteur d'image invalide"},
        {"image width exceeds user limit", "image trop large"},
        {"image height exceeds user limit", "image trop haute"},
        {"invalid bit depth", "profondeur de couleur invalide"},
        {"invalid color type", "type de couleur invalide"},
        {"end of stream", "fin inattendue des données"},
        {"out of memory", "mémoire insuffisante"},
        // network
        {"Couldn't resolve host name", "nom d'hôte introuvable"},
        {"Could not resolve host", "hôte introuvable"},
        {"Couldn't connect to server", "connexion au serveur impossible"},
        {"Timeout was reached", "délai dépassé"},
        {"Failure when receiving data from the peer", "échec de la réception des données"},
        {"Server returned nothing (no headers, no data)", "le serveur n'a rien renvoyé"},
        {"SSL peer certificate or SSH remote key was not OK", "certificat du serveur refusé"},
        {"SSL connect error", "échec de la connexion sécurisée"},
    };
    QString out = QString::fromStdString(text);
    // Replaces the phrase wherever it occurs, case included, and leaves the words around it: "x:
    // invalid signature" gives "x: signature invalide".
    for (const auto& [english, words] : french) out.replace(QString::fromUtf8(english), QString::fromUtf8(words));
    return out;
}

QString shortened(const QString& text, int limit)
{
    // The limit is raised to at least 1, because shorten takes 0 as no limit and a negative number
    // would become a huge size. At 1, a longer text leaves just "…".
    return QString::fromStdString(shorten(text.toStdString(), std::size_t(std::max(limit, 1))));
}

QString confidence_word(const std::string& code)
{
    if (code == "high") return QString::fromUtf8("sûre");
    if (code == "medium") return QString::fromUtf8("probable");
    if (code == "proxy") return QString::fromUtf8("empruntée");
    if (code == "none") return QString::fromUtf8("aucune");
    // An unknown code is shown as it stands rather than hidden.
    return QString::fromStdString(code);
}

}  // namespace app
