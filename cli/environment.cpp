// `environment` (alias `build_environment`): skyboxes and table mats of the saves in one ZIP.
#include <exception>
#include <iostream>
#include <memory>

#include "commands.h"
#include "environment/environment.h"
#include "progress.h"

// Exports the skyboxes and table mats of TTS saves to one ZIP. The options land in a shared struct
// that outlives registration; when main runs the callable, they are merged into a job
// configuration, and the export then runs as a stoppable job.
Command add_environment_command(CLI::App& root, const common::Config& config)
{
    struct Args {
        std::vector<std::string> paths;
        std::string out;
        int jobs = 0;
        bool cache_first = false;
        CacheOptions cache;
    };
    auto args = std::make_shared<Args>();
    CLI::App* app = root.add_subcommand("environment", "Exporte les skybox et tapis des saves TTS en ZIP.");
    app->alias("build_environment");
    app->add_option("saves", args->paths, "save(s) ; vide = tous les saves TTS");
    app->add_option("-o,--out", args->out, "chemin du ZIP (défaut : Environment.zip)");
    app->add_flag("--cache-first", args->cache_first, CACHE_FIRST_HELP);
    add_jobs_option(app, args->jobs);
    add_cache_options(app, args->cache);
    return {app, [args, &config]() -> int {
                namespace be = build_environment;
                common::Config job = job_config(config, args->jobs, args->cache_first);
                // Changes only this job's copy: main's configuration is held by reference and must
                // stay as it was read.
                apply_cache_options(args->cache, job);
                std::vector<be::fs::path> paths(args->paths.begin(), args->paths.end());
                std::string out = args->out.empty() ? "Environment.zip" : args->out;
                return run_stoppable_job([&](const common::StopFlag& stop) {
                    // Saves are looked up inside the job, so that an exception from the search
                    // ends as a job failure instead of escaping the callable.
                    if (paths.empty()) paths = be::all_saves(job);
                    ProgressOutput lines(false);  // the job counts nothing: its lines as they come
                    be::build_assets(job, paths, out, lines.reporter(), stop);
                });
            }};
}
