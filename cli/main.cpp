// tesselbox-cli: the exports from the command line. Argument errors exit 2, job failures 1.
#include <iostream>
#include <vector>

#include "commands.h"

namespace {

// The parser's own text stays in brackets; the kind of mistake is said in French.
std::string french(const CLI::ParseError& e)
{
    if (dynamic_cast<const CLI::RequiredError*>(&e)) return std::string("argument obligatoire manquant (") + e.what() + ")";
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) return std::string("argument inattendu (") + e.what() + ")";
    return std::string("arguments invalides (") + e.what() + ")";
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App root{"Tesselbox : convertit le contenu Tabletop Simulator en paquets ZIP.", "tesselbox-cli"};
    root.require_subcommand(1);
    std::vector<Command> commands = {
        add_models_command(root),
        add_environment_command(root),
        add_maps_command(root),
        add_mapping_command(root),
    };
    try {
        root.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return root.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return root.exit(e);
    } catch (const CLI::ParseError& e) {
        // Usage of the subcommand that was being parsed, else of the whole program.
        const CLI::App* shown = &root;
        for (const auto& c : commands)
            if (c.app->parsed()) shown = c.app;
        std::cerr << shown->help("", CLI::AppFormatMode::Normal);
        std::cerr << "erreur : " << french(e) << "\n";
        return 2;
    }
    for (const auto& c : commands)
        if (c.app->parsed()) return c.run();
    return 2;
}
