// `models` (alias `pipeline`): export one faction of one source.
#include <iostream>

#include "commands.h"
#include "convert/convert.h"
#include "export/pipeline.h"
#include "progress.h"

Command add_models_command(CLI::App& root)
{
    struct Args {
        std::string source, faction, out, workdir;
        int jobs = 0;
        bool cache_first = false;
    };
    auto args = std::make_shared<Args>();
    CLI::App* app = root.add_subcommand("models", "Exporte les modèles d'une faction en ZIP de GLB.");
    app->alias("pipeline");
    app->add_option("source", args->source, "clé de la source (forceorg, stormvault, …)")->required();
    app->add_option("faction", args->faction, "nom de la faction")->required();
    app->add_option("-o,--out", args->out, "chemin du ZIP (défaut : {source}_{faction}.zip)");
    app->add_option("--workdir", args->workdir, "dossier de travail (défaut : dossier temporaire tts_…)");
    add_jobs_option(app, args->jobs);
    app->add_flag("--cache-first", args->cache_first, CACHE_FIRST_HELP);
    return {app, [args]() -> int {
                if (args->cache_first) pipeline::set_cache_first(true);
                return run_stoppable_job([&](const common::StopFlag& stop) {
                    std::string out = args->out;
                    if (out.empty()) out = pipeline::_safe(args->source) + "_" + pipeline::_safe(args->faction) + ".zip";
                    const std::filesystem::path workdir = args->workdir;  // empty: made by the job
                    ProgressOutput progress;
                    pipeline::JobResult r = pipeline::run(args->source, args->faction, workdir, out, progress.callback(), args->jobs, stop);
                    progress.finish();
                    std::cout << "\n"
                              << "Zip: " << r.out_zip << "\n"
                              << "Modèles: " << r.models << "\n"
                              << "Mapping: " << (r.mapped ? "oui" : "non") << "\n"
                              << "Ignorés: " << r.skipped.size() << "\n";
                    for (const auto& s : r.skipped)
                        std::cout << "  [" << s["stage"].get<std::string>() << "] " << s["nickname"].get<std::string>()
                                  << " : " << common::cut_chars(s["error"].get<std::string>(), 80) << "\n";
                });
            }};
}
