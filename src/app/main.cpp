#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>

#include "app/app.h"
#include "app/texts.h"
#include "common/version.h"

namespace {

const char* const USAGE =
    "Utilisation : tesselbox [PAQUET.zip]\n"
    "\n"
    "Ouvre la fenêtre de Tesselbox, qui convertit le contenu de Tabletop Simulator\n"
    "(modèles de factions, skybox et tapis des saves, maps ForceOrg) en paquets ZIP.\n"
    "Avec PAQUET.zip, ce paquet s'ouvre aussi dans le navigateur de paquets.\n"
    "\n"
    "Options :\n"
    "  -h, --help     affiche cette aide et quitte\n"
    "      --version  affiche la version et quitte\n"
    "\n"
    "La ligne de commande : tesselbox-cli --help\n";

}  // namespace

int main(int argc, char** argv)
{
    // A long export allocates and frees big buffers on every worker, model after model: with an
    // allocator arena per thread, what is freed stays spread over many arenas and the peak
    // creeps up with the size of the faction. Two arenas keep it flat.
    mallopt(M_ARENA_MAX, 2);
    // Answered before Qt starts: no display is needed and no window opens.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tesselbox %s\n", TESSELBOX_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (argv[i][0] == '-' && argv[i][1] == '-' && std::strncmp(argv[i], "--platform", 10) != 0) {
            std::fprintf(stderr, "tesselbox : option inconnue : %s\n\n%s", argv[i], USAGE);
            return 2;
        }
    }
    QApplication qapp(argc, argv);
    qapp.setDesktopFileName("org.tesselbox.Tesselbox");
    app::load_french(qapp);
    auto* window = new app::App;
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->show();
    // "tesselbox FILE.zip": the package opens in the browser beside the window.
    const QStringList args = QApplication::arguments();
    for (int i = 1; i < args.size(); ++i)
        if (!args[i].startsWith('-')) {
            window->open_package_file(args[i]);
            break;
        }
    const int rc = qapp.exec();
    // Threads of the network that would not stop in time end with the process: leave without
    // running static destructors under their feet.
    std::fflush(nullptr);
    std::_Exit(rc);
}
