// The window's French texts: counts with their noun, stages as words, durations, shortened
// messages; the package browser's codes as words; and Qt's own texts in French.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "package/package.h"

class QApplication;

namespace app {

// "0 modèle", "1 modèle", "2 modèles": French takes the singular below two.
std::string count_text(long long n, const std::string& singular, const std::string& plural);
// "45 s", "3 min 05 s", "1 h 02 min".
std::string duration_text(long long seconds);
// At most `limit` characters, cut at the end of a word and ended by "…" when it was longer.
std::string shorten(const std::string& text, std::size_t limit);

// Qt's own texts (dialogs, menus, context menus) in French, and French number and date forms.
void load_french(QApplication& qapp);

// ---- the package browser's words ----


// "1 modèle", "2 modèles", "1 234 modèles" (French digit groups).
QString count(std::uint64_t n, const char* singular, const char* plural);
QString number(std::uint64_t n);

QString status_text(package::Status status);
// Why a model has no texture, as a sentence.
QString reason_sentence(common::UntexturedReason reason);
// The child parts a model was converted without, as a sentence naming them.
QString missing_parts_sentence(const std::vector<std::string>& parts);

// A skipped model's message as stored in its package: the libraries' English texts that older
// exports stored as they came (image, glTF and network libraries) put in French, any other
// text as it stands.
QString stored_message(const std::string& text);

// shorten() for the browser's texts.
QString shortened(const QString& text, int limit);

// A mapping confidence code as a word ("sûre", "probable", "empruntée", "aucune").
QString confidence_word(const std::string& code);

}  // namespace app
