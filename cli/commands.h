// One function per subcommand: registers it on the root app and returns what runs it.
#pragma once

#include <exception>
#include <functional>
#include <iostream>

#include <CLI/CLI.hpp>

#include "common/common.h"
#include "sources/sources.h"

struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;  // exit status: 0 done, 1 job failure
};

// "-j,--jobs N": the number of workers of an export (1 to common::MAX_JOBS); 0 when absent.
void add_jobs_option(CLI::App* app, int& jobs);
// The configuration of an export command's job: main's, with what its -j and --cache-first say.
inline common::Config job_config(const common::Config& config, int jobs, bool cache_first)
{
    common::Config c = config;
    if (jobs > 0) c.jobs = jobs;
    c.cache_first = c.cache_first || cache_first;
    return c;
}

// "--no-cache" and "--cache-size TAILLE" of every export command: the content cache of
// downloads and converted models ($XDG_CACHE_HOME/tesselbox) bypassed, or its size limit.
struct CacheOptions {
    bool off = false;
    std::string size;
};
void add_cache_options(CLI::App* app, CacheOptions& options);
// Sets what the options say in a job's configuration.
void apply_cache_options(const CacheOptions& options, common::Config& config);

// Help of the --cache-first flag that every export command has.
inline constexpr const char* CACHE_FIRST_HELP =
    "lit d'abord le cache local de Tabletop Simulator, puis le réseau (aussi : TESSELBOX_CACHE_FIRST=1)";

// An argument error found after parsing: main prints the command's usage and the message,
// and exits with status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs a command's job: 0 when it ends, 1 when it fails, its message then on standard error
// after everything already printed.
inline int run_job(const std::function<void()>& job)
{
    try {
        job();
        std::cout.flush();
        return 0;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << "\n";
        return 1;
    }
}

// Runs an export job that Ctrl-C (SIGINT) and SIGTERM stop: the signal only sets the job's
// stop flag; the job ends within about a second, removing what it had begun, then the process
// ends by that same signal (exit status 130 or 143 in a shell). A second signal ends it at
// once. Otherwise as run_job.
int run_stoppable_job(const std::function<void(const common::StopFlag& stop)>& job);

// The commands take the configuration main read from the environment and the sources it
// offers; both live as long as the program.
Command add_sources_command(CLI::App& root, const sources::Registry& registry);
Command add_factions_command(CLI::App& root, const sources::Registry& registry);
Command add_models_command(CLI::App& root, const common::Config& config, const sources::Registry& registry);
Command add_environment_command(CLI::App& root, const common::Config& config);
Command add_maps_command(CLI::App& root, const common::Config& config);
Command add_mapping_command(CLI::App& root);
Command add_catalogue_command(CLI::App& root, const common::Config& config);
Command add_cache_command(CLI::App& root, const common::Config& config);
