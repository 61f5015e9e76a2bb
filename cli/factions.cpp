// `factions`: the faction names a source offers, one per line.
#include <exception>
#include <iostream>
#include <memory>

#include "commands.h"
#include "export/pipeline.h"

Command add_factions_command(CLI::App& root)
{
    auto source = std::make_shared<std::string>();
    CLI::App* app = root.add_subcommand("factions", "Liste les factions d'une source.");
    app->add_option("source", *source, "clé de la source (forceorg, stormvault, …)")->required();
    return {app, [source]() -> int {
                return run_job([&] {
                    for (const std::string& f : pipeline::list_factions(*source)) std::cout << f << "\n";
                });
            }};
}
