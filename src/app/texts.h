// The browser's words: counts with their noun in the right number, the manifest's codes as
// sentences, long texts shortened at a word boundary.
#pragma once

#include <cstdint>
#include <string>

#include <QString>

#include "package/package.h"

namespace app {

// "1 modèle", "2 modèles", "1 234 modèles" (French digit groups).
QString count(std::uint64_t n, const char* singular, const char* plural);
QString number(std::uint64_t n);

QString status_text(package::Status status);
// An untextured model's reason code as a sentence; an unknown code as it stands.
QString reason_sentence(const std::string& code);
// A skipped model's stage code as a word ("téléchargement", "conversion").
QString stage_word(const std::string& code);

// At most `limit` characters, cut at the last word boundary before it and ended by "…".
QString shortened(const QString& text, int limit);

// A mapping confidence code as a word ("sûre", "probable", "empruntée", "aucune").
QString confidence_word(const std::string& code);
}  // namespace app
