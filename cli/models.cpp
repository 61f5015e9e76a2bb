// `models` (alias `pipeline`): export one faction of one source.
#include <iostream>

#include "commands.h"
#include "export/pipeline.h"

Command add_models_command(CLI::App& root)
{
    struct Args {
        std::string source, faction, out, workdir;
    };
    auto args = std::make_shared<Args>();
    CLI::App* app = root.add_subcommand("models", "Exporte les modèles d'une faction en ZIP de GLB.");
    app->alias("pipeline");
    app->add_option("source", args->source, "clé de la source (forceorg, stormvault, …)")->required();
    app->add_option("faction", args->faction, "nom de la faction")->required();
    app->add_option("-o,--out", args->out, "chemin du ZIP (défaut : {source}_{faction}.zip)");
    app->add_option("--workdir", args->workdir, "dossier de travail (défaut : dossier temporaire tts_…)");
    return {app, [args]() -> int {
                std::cerr << "models: pas encore disponible\n";
                return 1;
            }};
}
