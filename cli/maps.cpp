// `maps` (alias `build_maps`): the battlefield maps of the plugin mod in one bundle, or a
// listing of them with --scan.
#include <exception>
#include <iostream>
#include <memory>

#include "commands.h"
#include "convert/convert.h"
#include "maps/maps.h"
#include "progress.h"

// Registers the command and binds its options to an Args object shared with the callback. After
// parsing, the callback derives a job configuration from the common one, then runs the work inside
// run_stoppable_job, whose result is the exit code. With --scan the job prints the matching maps
// and ends; otherwise it builds the bundle while a progress display runs, and prints the totals
// once that display is closed.
Command add_maps_command(CLI::App& root, const common::Config& config)
{
    struct Args {
        std::string mod;
        std::string out = "ForceOrg_Maps.map.zip";
        int max_maps = 0;
        std::vector<std::string> styles;
        std::string name;
        bool scan = false;
        bool cache_first = false;
        int jobs = 0;
        CacheOptions cache;
    };
    auto args = std::make_shared<Args>();
    // Set before parsing, so a command line without the positional argument keeps this path.
    args->mod = build_maps::MOD_DEFAULT(config).string();
    CLI::App* app = root.add_subcommand("maps", "Exporte les maps ForceOrg en bundle de terrains GLB.");
    app->alias("build_maps");
    app->add_option("mod", args->mod, "JSON du mod ForceOrg (défaut : cache TTS local)");
    app->add_option("-o,--out", args->out);
    app->add_option("--maps", args->max_maps, "limiter à N maps (POC)");
    // A minimum of zero words lets a bare "--styles" parse.
    app->add_option("--styles", args->styles, "filtrer par style : General Competitive Thematic")
        ->expected(0, CLI::detail::expected_max_vector_size);
    app->add_option("--name", args->name, "filtrer par sous-chaîne du nom de map");
    app->add_flag("--scan", args->scan, "lister les maps, sans téléchargement");
    app->add_flag("--cache-first", args->cache_first, CACHE_FIRST_HELP);
    add_jobs_option(app, args->jobs);
    add_cache_options(app, args->cache);
    return {app, [args, &config]() -> int {
                // The parser gives "--styles" without words as one empty word: no style at all.
                std::erase(args->styles, std::string());
                common::Config job = job_config(config, args->jobs, args->cache_first);
                apply_cache_options(args->cache, job);
                return run_stoppable_job([&](const common::StopFlag& stop) {
                    if (args->scan) {
                        for (const std::string& line :
                             build_maps::scan_lines(build_maps::extract_maps(config, args->mod, args->styles, args->name)))
                            std::cout << line << "\n";
                        // Leaves only the job: run_stoppable_job still restores the signal
                        // handlers and gives the exit code.
                        return;
                    }
                    // Local to the job, so an exception from build destroys it on the way out,
                    // which ends the redrawn line and joins its thread before the error is handled
                    // further up.
                    ProgressOutput progress;
                    build_maps::MapBundleResult r = build_maps::build(job, args->mod, args->out, progress.reporter(),
                                                                      args->max_maps, args->styles, args->name, stop);
                    // Once the line is ended the ticker has nothing to redraw, so it cannot write
                    // into the totals printed next.
                    progress.finish();
                    std::cout << "\n"
                              << "Bundle : " << r.out.string() << "\n"
                              << "Maps : " << r.maps << "  Terrains : " << r.models << "  Échoués : " << r.skipped
                              << "  Pièces orphelines : " << r.dropped << "\n";
                });
            }};
}
