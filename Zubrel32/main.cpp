// Zubrel32: the window takes no arguments but --version and --help, said without a display; Qt
// sees only the program's name.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <cstdio>

#include "CZubrel32App.h"

namespace {

constexpr int kOpenTheWindow = -1;
constexpr int kBadUsage = 64;  // EX_USAGE, as zubrel32-station says it

// kOpenTheWindow, or the exit status once the command line has been answered.
int AnswerCommandLine(int argc, char** argv) {
    try {
        CLI::App arguments{"Zubrel32: upgrades the firmware of a network-attached device over "
                           "Ethernet (the window; see zubrel32(1)).",
                           "zubrel32"};
        arguments.set_version_flag("--version", std::string("zubrel32 ") + ZUBREL32_VERSION);
        try {
            arguments.parse(argc, argv);
        } catch (const CLI::ParseError& error) {
            return arguments.exit(error) == 0 ? 0 : kBadUsage;
        }
    } catch (...) {
        std::fputs("zubrel32: the command line could not be read\n", stderr);
        return kBadUsage;
    }
    return kOpenTheWindow;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = AnswerCommandLine(argc, argv); status != kOpenTheWindow) return status;
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    CZubrel32App zubrel32;
    zubrel32.InitInstance();
    return 0;
}
