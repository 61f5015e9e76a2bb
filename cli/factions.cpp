// `factions SOURCE`: the faction names of one source, one a line, in the source's order.
#include <exception>
#include <iostream>
#include <memory>

#include "commands.h"
#include "export/pipeline.h"

// Prints the faction names of one source, whose key is held in a shared string that the parser
// fills before main runs the callable.
Command add_factions_command(CLI::App& root, const sources::Registry& registry)
{
    auto source = std::make_shared<std::string>();
    CLI::App* app = root.add_subcommand("factions", "Liste les factions d'une source.");
    app->add_option("source", *source, "clé de la source (voir « sources »)")->required();
    return {app, [source, &registry]() -> int {
                return run_job([&] {
                try {
                    for (const std::string& name : pipeline::list_factions(registry, *source)) std::cout << name << "\n";
                } catch (const std::exception& e) {
                    // Adds the French context, then leaves it to run_job to print the message and
                    // return 1.
                    throw std::runtime_error(std::string("Erreur factions : ") + e.what());
                }
                });
            }};
}
