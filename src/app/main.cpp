#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "common/version.h"

int main(int argc, char** argv)
{
    // Answered before Qt starts: no display is needed and no window opens.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tesselbox %s\n", TESSELBOX_VERSION);
            return 0;
        }
    return app::main(argc, argv);
}
