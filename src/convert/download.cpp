// Downloading a model's files into its model folder.
#include "convert/convert.h"

namespace pipeline {

std::optional<std::string> sniff_ext(std::string_view) { return std::nullopt; }

std::optional<fs::path> fetch(const std::string& url, const fs::path&, const std::string&)
{
    if (url.empty()) return std::nullopt;
    throw std::runtime_error("téléchargement non disponible");
}

void _opt_fetch(const std::string&, const fs::path&, const std::string&, const std::string&) {}

void _download_mesh_assets(const json&, const fs::path&) { throw std::runtime_error("téléchargement non disponible"); }

}  // namespace pipeline
