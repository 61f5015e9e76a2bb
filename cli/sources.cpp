// `sources`: the key and label of every available model source, in registry order.
#include <algorithm>
#include <exception>
#include <iostream>

#include "commands.h"
#include "export/pipeline.h"

// Registers a command without options whose callback asks the registry for its sources and prints
// them as two aligned columns, turning a standard exception into a message and exit code 1.
Command add_sources_command(CLI::App& root, const sources::Registry& registry)
{
    CLI::App* app = root.add_subcommand("sources", "Liste les sources de modèles : clé et libellé.");
    return {app, [&registry]() -> int {
                try {
                    const auto sources = pipeline::list_sources(registry);
                    std::size_t width = 0;
                    for (const auto& [key, label] : sources) width = std::max(width, common::count_chars(key));
                    // Padding counts characters, not bytes: with keys of 4 and 9 characters, the
                    // labels follow 7 and 2 spaces.
                    for (const auto& [key, label] : sources)
                        std::cout << key << std::string(width - common::count_chars(key) + 2, ' ') << label << "\n";
                    std::cout.flush();
                    return 0;
                } catch (const std::exception& e) {
                    std::cerr << "Erreur sources : " << e.what() << "\n";
                    return 1;
                }
            }};
}
