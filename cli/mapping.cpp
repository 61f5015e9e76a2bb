// `mapping` (alias `build_model_mapping`): the unit-to-model mapping file of an export's model
// folders against an army-list catalogue.
#include <exception>
#include <iostream>
#include <memory>

#include "commands.h"
#include "mapping/mapping.h"

// Registers the command and binds its options to an Args object that the callback also holds.
// Nothing runs until parsing has filled those fields; the callback then builds the whole mapping
// in memory, creates the output's parent folder, writes the file and prints a summary. Any
// standard exception along the way becomes a message on standard error and exit code 1.
Command add_mapping_command(CLI::App& root)
{
    struct Args {
        std::string models, catalogue, out;
        std::string faction = "Necrons", system = "wh40k-10e";
    };
    // Shared, because the options and the callback use these fields after this function has
    // returned; the callback's copy of the pointer keeps them alive.
    auto args = std::make_shared<Args>();
    CLI::App* app = root.add_subcommand("mapping", "Écrit le mapping unités → modèles d'un export (à relire).");
    app->alias("build_model_mapping");
    app->add_option("--models", args->models, "dossier des dossiers de modèles (extract d'un export)")->required();
    app->add_option("--catalogue", args->catalogue, "catalogue JSON exporté de Rosterwyn")->required();
    app->add_option("--out", args->out, "fichier de mapping à écrire")->required();
    app->add_option("--faction", args->faction, "faction écrite dans le fichier")->capture_default_str();
    app->add_option("--system", args->system, "système de jeu écrit dans le fichier")->capture_default_str();
    return {app, [args]() -> int {
                try {
                    mapping::MappingFile result =
                        mapping::build_mapping_file(args->models, args->catalogue, args->faction, args->system);
                    std::cout << result.models << " modèles, " << result.units << " unités RW" << std::endl;
                    const std::filesystem::path out = args->out;
                    // A bare file name such as "mapping.json" has no parent, and there is then no
                    // folder to create.
                    if (out.has_parent_path()) {
                        std::error_code ec;
                        std::filesystem::create_directories(out.parent_path(), ec);
                        // A folder that already exists leaves ec clear, so only a real failure
                        // throws.
                        if (ec)
                            throw std::runtime_error("Création du dossier " + out.parent_path().string() +
                                                     " impossible : " + common::errno_text(ec));
                    }
                    common::write_file(out, mapping::mapping_file_text(result));
                    std::cout << mapping::mapping_summary(result, args->out) << std::flush;
                    return 0;
                } catch (const std::exception& e) {
                    std::cout.flush();
                    std::cerr << e.what() << "\n";
                    return 1;
                }
            }};
}
