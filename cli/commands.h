// One function per subcommand: registers it on the root app and returns what runs it.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;  // exit status: 0 done, 1 job failure
};

// "-j,--jobs N": the number of workers of an export (1 to common::MAX_JOBS); 0 when absent.
void add_jobs_option(CLI::App* app, int& jobs);

Command add_models_command(CLI::App& root);
Command add_environment_command(CLI::App& root);
