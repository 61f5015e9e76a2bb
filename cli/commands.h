// One function per subcommand: registers it on the root app and returns what runs it.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;  // exit status: 0 done, 1 job failure
};

// Help of the --cache-first flag that every export command has.
inline constexpr const char* CACHE_FIRST_HELP =
    "lit d'abord le cache local de Tabletop Simulator, puis le réseau (aussi : TESSELBOX_CACHE_FIRST=1)";

Command add_models_command(CLI::App& root);
Command add_environment_command(CLI::App& root);
Command add_maps_command(CLI::App& root);
Command add_mapping_command(CLI::App& root);
