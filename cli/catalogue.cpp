// `catalogue`: builds the local ForceOrg catalogue from mods or saves the user owns.
#include <exception>
#include <iostream>
#include <memory>

#include "commands.h"
#include "maps/maps.h"

Command add_catalogue_command(CLI::App& root)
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
    return {app, [args]() -> int {
                return run_job([&] {
                    std::vector<std::string> mods = args->mods;
                    if (mods.empty()) mods.push_back(build_maps::MOD_DEFAULT.string());
                    std::filesystem::path out = args->out;
                    if (out.empty()) out = common::user_data_dir() / "forceorg_catalogue.json";
                    auto factions = build_maps::catalogue_factions(mods);
                    std::size_t models = 0;
                    for (const auto& f : factions) models += f.models.size();
                    if (models == 0) throw std::runtime_error("Aucun modèle trouvé : catalogue non écrit.");
                    for (const auto& f : factions) std::cout << f.name << " : " << f.models.size() << " modèles\n";
                    const std::size_t count = factions.size();
                    common::write_file_atomic(
                        out, common::dump_json(build_maps::catalogue_json(std::move(factions), args->system), 1));
                    std::cout << "Catalogue : " << out.string() << " (" << count << " factions, " << models
                              << " modèles)\n";
                });
            }};
}
