// Zubrel32: the window takes no arguments but --version and --help, said without a display; Qt
// sees only the program's name.
#include <CLI/CLI.hpp>
#include <QApplication>

#include "CZubrel32App.h"

int main(int argc, char** argv) {
    CLI::App arguments{
        "Zubrel32: upgrades the firmware of a network-attached device over "
        "Ethernet (the window; see zubrel32(1)).",
        "zubrel32"};
    arguments.set_version_flag("--version", std::string("zubrel32 ") + ZUBREL32_VERSION);
    try {
        arguments.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // 64 (EX_USAGE) for bad usage, as zubrel32-station says it.
        return arguments.exit(error) == 0 ? 0 : 64;
    }
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    CZubrel32App zubrel32;
    zubrel32.InitInstance();
    return 0;
}
