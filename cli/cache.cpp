// `cache`: what the content cache holds, or `cache --clear` to empty it.
#include <iostream>
#include <memory>

#include "commands.h"

// Reports what the content cache holds, or empties it when the flag is given. Registration only
// binds the flag; the returned callable does the work once main has parsed the arguments, inside
// run_job, which turns an exception into status 1.
Command add_cache_command(CLI::App& root, const common::Config& config)
{
    struct Args {
        bool clear = false;
    };
    // Shared ownership, since the parser writes to this and the callable reads it after this
    // function has returned.
    auto args = std::make_shared<Args>();
    CLI::App* app = root.add_subcommand("cache", "Montre le cache des téléchargements et des modèles convertis.");
    app->add_flag("--clear", args->clear, "vide le cache");
    return {app, [args, &config]() -> int {
                return run_job([&] {
                    const common::fs::path& dir = config.cache_dir;
                    // Read before any clearing, because the size reported as freed cannot be known
                    // afterwards.
                    const common::CacheStats before = common::cache_stats(dir);
                    if (args->clear) {
                        common::clear_cache(dir);
                        std::cout << "Cache vidé : " << dir.string() << " (" << common::size_text(before.bytes)
                                  << " libérés)\n";
                        return;
                    }
                    std::cout << "Cache : " << dir.string() << "\n"
                              << "Taille : " << common::size_text(before.bytes) << " (limite "
                              << common::size_text(config.cache_limit) << ")\n"
                              << "Téléchargements : " << before.bodies << "\n"
                              << "Modèles convertis : " << before.results << "\n";
                });
            }};
}
