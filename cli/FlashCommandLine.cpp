// Subcommands and options with CLI11; --help is generated from the same declarations.
#include "cli/FlashCommandLine.h"

#include <CLI/CLI.hpp>

#include "cli/Commands.h"
#include "cli/ExitStatus.h"

namespace zubrel::cli {

namespace {

constexpr char kPasswordHelp[] =
    "The login password: --password-file, else the environment variable ZUBREL32_PASSWORD,\n"
    "else the first line of $XDG_CONFIG_HOME/zubrel32/password (~/.config/zubrel32/password),\n"
    "else the device's factory password. A password file that others may read is refused.";

}  // namespace

int RunFlashCommandLine(int argc, char** argv) {
    CLI::App app{
        "zubrel32-flash: upgrade the firmware of network-attached devices.\n"
        "Finds devices with a UDP probe to port 36 and programs them over TCP port 80,\n"
        "byte for byte as the Zubrel32 window does.",
        "zubrel32-flash"};
    app.set_version_flag("--version", std::string("zubrel32-flash ") + ZUBREL32_VERSION);
    app.require_subcommand(1);
    app.footer(std::string(kExitStatusTable) + "\n\n" + kPasswordHelp);

    ListOptions list;
    CLI::App* listCommand =
        app.add_subcommand("list", "Probe and print each answering device and its interface");
    listCommand->add_option("--interface", list.interfaceName,
                            "Probe only through this network interface (default: every "
                            "interface that can broadcast)");
    listCommand->add_flag("--json", list.json, "JSON Lines on standard output");
    listCommand->footer("Exit status: 0 at least one device answered, 2 bad usage, 4 none did.");

    InspectOptions inspect;
    CLI::App* inspectCommand = app.add_subcommand(
        "inspect", "Say what loading an image finds, and whether it can be programmed");
    inspectCommand->add_option("IMAGE", inspect.image, "The firmware image (.BIN)")->required();
    inspectCommand->add_flag("--json", inspect.json, "JSON Lines on standard output");
    inspectCommand->footer("Exit status: 0 the image can be programmed, 2 bad usage, 3 it cannot.");

    ProgramOptions program;
    CLI::App* programCommand = app.add_subcommand(
        "program", "Program one device, several at once, or every device that answers");
    programCommand->add_option("IMAGE", program.image, "The firmware image (.BIN)")->required();
    CLI::Option* target = programCommand->add_option(
        "--target", program.targets,
        "Device address or name; repeat for several, programmed at the same time "
        "(default: 192.168.1.111, programmed only when it is the one device that answers or "
        "one of several)");
    CLI::Option* all = programCommand->add_flag(
        "--all", program.all, "Program every device that answers, at the same time");
    all->excludes(target);
    programCommand->add_flag("--yes", program.yes,
                             "Do not ask before --all (required without a terminal)");
    programCommand->add_option("--interface", program.interfaceName,
                               "Probe only through this network interface");
    programCommand
        ->add_option("--timeout", program.timeoutSeconds,
                     "Give up on a device that sends nothing for this many seconds (default 60; "
                     "a device may erase its flash before it answers)")
        ->check(CLI::Range(0.1, 86400.0));
    programCommand->add_option("--password-file", program.passwordFile,
                               "Read the login password from the first line of this file");
    programCommand->add_flag("--json", program.json, "JSON Lines on standard output");
    programCommand->footer(std::string(kExitStatusTable) + "\n\n" + kPasswordHelp);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return kExitUsage;
    }

    if (listCommand->parsed()) return RunList(list);
    if (inspectCommand->parsed()) return RunInspect(inspect);
    return RunProgram(program);
}

}  // namespace zubrel::cli
