/*
 * Answers --help and --version by itself and hands every other command line, arguments unchanged,
 * to qMain, whose result becomes the exit code.
 */
#include "app/qmain.h"

#include <cstdio>
#include <cstring>

namespace {

const char* const kHelp = "Usage: quillory [OPTION]\n"
                          "The desktop client of the Quillory collaborative whiteboard.\n"
                          "\n"
                          "Options:\n"
                          "  --help       show this help and exit\n"
                          "  --version    show the version and exit\n"
                          "\n"
                          "Environment:\n"
                          "  TARVEX_API   base URL of the board service (default " QUILLORY_DEFAULT_API ")\n";

} // namespace

int main(int argc, char** argv) {
    // Answered before any display is opened, so they work on a console without a window system.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("quillory " QUILLORY_VERSION "\n", stdout);
        return 0;
    }
    // An option counts only as the sole argument: `quillory --help --version` has argc 3, matches
    // neither test above and starts the client.
    return qMain(argc, argv);
}
