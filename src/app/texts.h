// The window's French texts: counts with their noun, stages as words, durations, shortened
// messages; and Qt's own texts in French.
#pragma once

#include <string>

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

}  // namespace app
