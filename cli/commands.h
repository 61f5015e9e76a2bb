// One function per subcommand: registers it on the root app and returns what runs it.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;  // exit status: 0 done, 1 job failure
};

Command add_models_command(CLI::App& root);
Command add_environment_command(CLI::App& root);
Command add_maps_command(CLI::App& root);
