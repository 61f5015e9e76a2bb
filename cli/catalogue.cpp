// `catalogue`: builds the local ForceOrg catalogue from mods or saves the user owns.
#include <exception>
#include <iostream>
#include <memory>

#include "commands.h"
#include "maps/maps.h"

// Builds a catalogue file from the given mods or saves and prints the model count by name, then
// the totals. Parsing fills a shared set of arguments, which the returned callable reads when main
// runs it. Defaults for the input and the output are worked out inside the job, so that an
// exception there is reported by run_job with status 1.
Command add_catalogue_command(CLI::App& root, const common::Config& config)
{
    struct Args {
        std::vector<std::string> mods;
        std::string out;
        std::string system = "wh40k-10e";
    };
    auto args = std::make_shared<Args>();
    CLI::App* app = root.add_subcommand("catalogue", "Construit le catalogue local ForceOrg depuis des mods TTS.");
    app->add_option("mods", args->mods, "mod(s) ou save(s) JSON (défaut : mod ForceOrg du cache TTS local)");
    app->add_option("-o,--out", args->out, "fichier écrit (défaut : forceorg_catalogue.json du dossier de données)");
    app->add_option("--system", args->system, "code du système de jeu (défaut : wh40k-10e)");
    return {app, [args, &config]() -> int {
                return run_job([&] {
                    // A copy, so adding the default leaves the parsed arguments unchanged.
                    std::vector<std::string> mods = args->mods;
                    if (mods.empty()) mods.push_back(build_maps::MOD_DEFAULT(config).string());
                    std::filesystem::path out = args->out;
                    // Asked for only when no path was given, so -o bypasses this lookup.
                    if (out.empty()) out = common::data_file_to_write("forceorg_catalogue.json", config);
                    auto r = build_maps::write_catalogue(config, mods, out, args->system);
                    for (const auto& [name, count] : r.counts) std::cout << name << " : " << count << " modèles\n";
                    std::cout << "Catalogue : " << out.string() << " (" << r.factions << " factions, " << r.models
                              << " modèles)\n";
                });
            }};
}
