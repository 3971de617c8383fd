// Subcommands and options with CLI11; --help is generated from the same declarations.
#include "cli/FlashCommandLine.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "cli/Commands.h"
#include "cli/ExitStatus.h"
#include "cli/HelpTexts.h"
#include "cli/StationConfigFile.h"

namespace zubrel::cli {

namespace {

// Declares the command tree, parses the arguments into one options struct per subcommand and hands
// the struct of the chosen one to its Run function. CLI11 keeps references to the fields of these
// structs, so they are locals of the function that parses and stay alive until the run has
// returned. Requests for help or the version and usage errors end in the catch clauses, before a
// command starts. Limits on a single value are checked while parsing; what needs a file or the
// network is left to the Run functions. The long strings are help text and decide nothing.
constexpr char kTargetRules[] =
    "Which units are programmed (the login password only ever goes to a unit that answered\n"
    "the probe alone at its address on its LAN; units at one address behind different\n"
    "ports are told apart by their link-layer address, and each is reached through its\n"
    "port). The probe's listening always ends at a second of silence.\n"
    "  no --target, no --all  the one unit that answers, at the address it answered\n"
    "                         from; none: exit 4; several: exit 5, they are listed\n"
    "  --target ADDRESS...    each target that answered, by the address its name resolves\n"
    "                         to (once per run); a target that did not answer gets\n"
    "                         no-device, one that several units answered from (an\n"
    "                         address clash, or units behind several ports: --interface\n"
    "                         picks one) gets multiple-devices: neither is contacted\n"
    "  --all                  every unit that answers, after a question on the terminal\n"
    "                         (or --yes), units at one address behind different ports\n"
    "                         included; several units that answered one port's probe\n"
    "                         from one address are not contacted\n"
    "  --interface NAME       only units that answered through NAME, through it";

// The times and counts in this text are plain words, so a change to the station's timing has to be
// repeated here by hand. It ends without a newline because the station footer adds a single one
// before kStationEnd, which then goes on directly below.
constexpr char kStationRules[] =
    "A unit is its port and its link-layer address. A probe goes out through every port that\n"
    "is not flashing every 2 seconds; a unit that appears, and has not taken this image on\n"
    "any port (in this run or in the record), is flashed at once through its port, in\n"
    "parallel with the other ports. A unit that passed is left alone while it answers; once\n"
    "it has not answered two probes, or another unit answers, the port takes the next one.\n"
    "A failed unit is retried once reseated, or when its port's name is typed. Refused, with\n"
    "nothing sent: several units on one port, one unit seen through two ports, a unit whose\n"
    "link-layer address cannot be read.";

constexpr char kCommandNames[] = "list, inspect, program, station and record";

constexpr char kRecordEnd[] =
    "Exit status: 0 the CSV was printed, 2 bad usage or the record cannot be read, 6 the CSV\n"
    "could not be written to standard output.";

// 0.1 and 86400 as a person writes them, not 0.100000.
std::string Shown(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// A finite number of seconds in [lowest, highest]; the range in the message as people read it.
CLI::Validator SecondsFrom(double lowest, double highest) {
    const std::string range = "from " + Shown(lowest) + " to " + Shown(highest);
    return CLI::Validator(
        [lowest, highest, range](std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !std::isfinite(value) || value < lowest ||
                value > highest) {
                return "\"" + text + "\" is not a number of seconds " + range;
            }
            return {};
        },
        "", "seconds");
}

CLI::Validator WholeNumberFrom(long lowest, long highest) {
    const std::string range = "from " + std::to_string(lowest) + " to " + std::to_string(highest);
    return CLI::Validator(
        [lowest, highest, range](std::string& text) -> std::string {
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno != 0 || value < lowest || value > highest) {
                return "\"" + text + "\" is not a whole number " + range;
            }
            return {};
        },
        "", "whole number");
}

// The word after the program's name when it is not one of the commands, else empty.
std::string UnknownCommand(const CLI::App& app, int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return {};
    std::string word = argv[1];
    for (const CLI::App* command : app.get_subcommands({})) {
        if (command->get_name() == word) return {};
    }
    return word;
}
// --config's help, its list of names from the one list of them, in lines as long as the help's
// other paragraphs.
std::string StationConfigHelp() {
    const std::string text =
        "Read the settings from this file (TOML, or INI as earlier versions read it), a line "
        "per option with its name and no dashes: image = \"/srv/firmware/line3.BIN\", "
        "interface = [\"enp1s0\", \"enp2s0\"]; the names are " +
        StationConfigNameList() +
        "; # begins a comment; a [station] section may hold them. A regular file of at most "
        "64 KiB that only its owner may change; a mistake in it is named with its line. An "
        "option given on the command line wins.";
    constexpr std::size_t kWidth = 88;
    std::string wrapped;
    std::size_t lineStart = 0;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (wrapped.size() > lineStart && wrapped.size() - lineStart + 1 + word.size() > kWidth) {
            wrapped += '\n';
            lineStart = wrapped.size();
        } else if (wrapped.size() > lineStart) {
            wrapped += ' ';
        }
        wrapped += word;
    }
    return wrapped;
}

// The option that a config file's name sets: the same name with dashes, IMAGE as "image".
CLI::Option* ConfigOption(CLI::App& command, const std::string& name) {
    return command.get_option_no_throw(name == "image" ? std::string("IMAGE") : "--" + name);
}

// Settings from a file, for the options of `command` that the command line did not give. The
// options' own checks apply, and a value they refuse is named with its line.
void ApplyConfigFile(CLI::App& command, const std::string& path) {
    const StationConfigReading config = ReadStationConfig(path);
    if (!config.problem.empty()) throw CLI::ConfigError(config.problem);
    for (const ConfigSetting& setting : config.settings) {
        CLI::Option* option = ConfigOption(command, setting.name);
        if (option == nullptr) {
            throw CLI::ConfigError(path + ": \"" + setting.name + "\" is not an option here");
        }
        if (option->count() > 0) continue;
        std::vector<std::string> texts;
        for (const ConfigValueText& value : setting.values) {
            for (int index = 0;; ++index) {
                CLI::Validator* check = nullptr;
                try {
                    check = option->get_validator(index);
                } catch (const CLI::OptionNotFound&) {
                    break;
                }
                std::string text = value.text;
                if (const std::string why = (*check)(text); !why.empty()) {
                    throw CLI::ConfigError(
                        ConfigLineProblem(path, value.line, setting.name + ": " + why));
                }
            }
            texts.push_back(value.text);
        }
        if (!texts.empty()) option->add_result(texts);
    }
}

// --timeout, alike for program and station; `note` ends its help's parenthesis.
void AddTimeoutOption(CLI::App& command, double& seconds, const std::string& note) {
    const std::string help =
        "Give up on a device that sends nothing for this many seconds (default 60, from 0.1 to "
        "86400" +
        note + ")";
    command.add_option("--timeout", seconds, help)
        ->type_name("SECONDS")
        ->check(SecondsFrom(0.1, 86400.0));
}

// The station command and its options, into `station`.
CLI::App* AddStationCommand(CLI::App& parent, StationOptions& station) {
    CLI::App* stationCommand = parent.add_subcommand(
        "station", "Watch ports and flash each unit plugged into one, once, with a record");
    // First, so that the file's settings are in before the other options' values are taken.
    stationCommand->add_option_function<std::string>(
        "--config",
        [stationCommand, &station](const std::string& path) {
            station.configPath = path;
            ApplyConfigFile(*stationCommand, path);
        },
        StationConfigHelp());
    stationCommand->add_option("IMAGE", station.image, "The firmware image (.BIN)")->required();
    stationCommand
        ->add_option("--interface", station.interfaces,
                     "A port to watch, one unit per port; repeat for each (at least one)")
        ->required();
    stationCommand->add_option("--record", station.record, kStationRecordHelp);
    stationCommand
        ->add_option("--units", station.units,
                     "End once this many units of this run have finished, passed or "
                     "failed (default: run until Ctrl+C)")
        ->type_name("N")
        ->check(WholeNumberFrom(1, 1 << 20));
    AddTimeoutOption(*stationCommand, station.timeoutSeconds, "");
    stationCommand->add_option("--password-file", station.passwordFile,
                               "Read the login password from the first line of this file");
    stationCommand->add_flag("--json", station.json,
                             "JSON Lines on standard output (also without a terminal)");
    stationCommand->add_option(
        "--listen", station.listen,
        "Serve the station's page and API on this IPv4 address and port (127.0.0.1:8032; "
        "0.0.0.0:8032 for every address of the machine)");
    stationCommand->add_option(
        "--control-token-file", station.controlTokenFile,
        "Allow Retry and Stop through the page and API to whoever gives the first line of this "
        "file as a bearer token (the owner's alone, as the password file); without it, no "
        "control over the network");
    stationCommand->add_flag(
        "--wait-for-ports", station.waitForPorts,
        "A port the system does not have yet (an adapter found late at boot) waits, shown gone, "
        "instead of refusing the start");
    stationCommand->add_flag(
        "--record-required", station.recordRequired,
        "Start no new unit while the record cannot be written (a full disk), for a line that "
        "must trace every unit; running sessions finish (record-required = yes in --config)");
    stationCommand
        ->add_option("--passed-lookback-days", station.passedLookbackDays,
                     "A unit that took the image in the record's day files of today or of this "
                     "many days before is not flashed again (default 90; 0: today's alone)")
        ->type_name("DAYS")
        ->check(WholeNumberFrom(0, 36500));
    stationCommand
        ->add_option("--image-sha256", station.imageSha256,
                     "Refuse to start unless the image's SHA-256 is this one (the line is "
                     "pinned to one image)")
        ->type_name("HEX")
        ->check([](const std::string& text) {
            const bool hex = text.size() == 64 &&
                             text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            return hex ? std::string() : "a SHA-256 is 64 hexadecimal digits";
        });
    stationCommand
        ->add_option("--after-unit", station.afterUnit,
                     "After each unit's session, passed or failed, run this command (an "
                     "absolute path and its arguments, no shell) with the unit's facts in "
                     "ZUBREL32_* variables and its record line on standard input; a unit passes "
                     "only when the command exits 0")
        ->type_name("COMMAND");
    stationCommand
        ->add_option("--after-unit-timeout", station.afterUnitTimeoutSeconds,
                     "End the after-unit command's process group after this many seconds "
                     "(default 60): the unit fails its check")
        ->type_name("SECONDS")
        ->check(SecondsFrom(1, 86400.0));
    stationCommand
        ->add_option("--serial", station.serial,
                     "A serial number per unit, scanned: off (the default), optional, or "
                     "required (a unit waits for its serial and nothing is sent before)")
        ->type_name("off|optional|required")
        ->check(CLI::IsMember({"off", "optional", "required"}));
    stationCommand
        ->add_option("--serial-pattern", station.serialPattern,
                     "Refuse a serial that this regular expression does not match whole")
        ->type_name("REGEX");
    stationCommand->footer(std::string(kStationRules) + "\n" + kStationEnd + "\n\n" +
                           kPasswordHelp);
    return stationCommand;
}

}  // namespace

bool ParseStationOptions(const std::vector<std::string>& arguments, StationOptions& options,
                         std::string& error) {
    CLI::App app{"zubrel32-flash", "zubrel32-flash"};
    AddStationCommand(app, options);
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    reversed.emplace_back("station");
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& problem) {
        error = problem.what();
        return false;
    }
    options.arguments = arguments;
    return true;
}

int RunFlashCommandLine(int argc, char** argv) {
    return RunFlashCommandLine(argc, argv, FlashCommands{}, std::cout, std::cerr);
}

int RunFlashCommandLine(int argc, char** argv, const FlashCommands& commands, std::ostream& out,
                        std::ostream& err) {
    CLI::App app{
        "zubrel32-flash: upgrade the firmware of network-attached devices.\n"
        "Finds devices with a UDP probe to port 36 and programs them over TCP port 80,\n"
        "byte for byte as the Zubrel32 window does.",
        "zubrel32-flash"};
    app.set_version_flag("--version", std::string("zubrel32-flash ") + ZUBREL32_VERSION);
    app.require_subcommand(1);
    // The options are the Linux program's "--" forms on Windows too, so that an image named
    // from the current drive's root, /firmware/UNIT.BIN, stays a path. Set before the
    // subcommands, which take it over.
    app.allow_windows_style_options(false);
    app.footer(std::string(kExitStatusTable) + "\n\n" + kPasswordHelp);

    ListOptions list;
    CLI::App* listCommand =
        app.add_subcommand("list", "Probe and print each answering device and its interface");
    listCommand->add_option("--interface", list.interfaceName,
                            "Probe only through this network interface (default: every "
                            "interface that can broadcast)");
    listCommand->add_flag("--json", list.json, "JSON Lines on standard output");
    listCommand->footer(
        "A line per unit: address, interface(s), link-layer address where known; the number\n"
        "of devices when several answered one interface's probe from one address (an\n"
        "address clash).\n"
        "Exit status: 0 at least one device answered, 2 bad usage, 4 none did, 6 the list\n"
        "could not be written.");

    InspectOptions inspect;
    CLI::App* inspectCommand = app.add_subcommand(
        "inspect", "Say what loading an image finds, and whether it can be programmed");
    inspectCommand->add_option("IMAGE", inspect.image, "The firmware image (.BIN)")->required();
    inspectCommand->add_flag("--json", inspect.json, "JSON Lines on standard output");
    inspectCommand->footer(
        "Exit status: 0 the image can be programmed, 2 bad usage, 3 it cannot, 6 the report\n"
        "could not be written.");

    ProgramOptions program;
    CLI::App* programCommand = app.add_subcommand(
        "program", "Program one device, several at once, or every device that answers");
    programCommand->add_option("IMAGE", program.image, "The firmware image (.BIN)")->required();
    CLI::Option* target = programCommand->add_option(
        "--target", program.targets,
        "Device address or name; repeat for several, programmed at the same time (default: "
        "the one device that answers)");
    CLI::Option* all = programCommand->add_flag(
        "--all", program.all, "Program every device that answers, at the same time");
    all->excludes(target);
    programCommand->add_flag("--yes", program.yes,
                             "Do not ask before --all (required without a terminal)");
    programCommand->add_option("--interface", program.interfaceName,
                               "Probe only through this network interface, and program only "
                               "what answered through it, through it");
    AddTimeoutOption(*programCommand, program.timeoutSeconds,
                     "; a device may erase its flash before it answers");
    programCommand
        ->add_option("--expect-devices", program.expectDevices,
                     "Program nothing unless exactly this many devices answer (exit 5)")
        ->type_name("N")
        ->check(WholeNumberFrom(1, 1 << 20));
    programCommand->add_option("--password-file", program.passwordFile,
                               "Read the login password from the first line of this file");
    programCommand->add_flag(
        "--dry-run", program.dryRun,
        "Check, probe and choose as a real run does, then print would-program ADDRESS INTERFACE "
        "for each device it would program; no login, no session (--all asks nothing)");
    programCommand->add_flag("--json", program.json, "JSON Lines on standard output");
    programCommand->add_option(
        "--record", program.record,
        "Append the JSON Lines to this file instead of standard output, one run at a time: "
        "while another run writes it, refuse and name that run (exit status 7); a dry run "
        "only checks that no run writes it");
    programCommand->footer(std::string(kTargetRules) + "\n\n" + kExitStatusTable + "\n\n" +
                           kPasswordHelp + "\n\n" + kSignals);

    StationOptions station;
    CLI::App* stationCommand = AddStationCommand(app, station);

    RecordOptions recordOptions;
    CLI::App* recordCommand =
        app.add_subcommand("record", "Print a station's record as CSV, a line per finished unit");
    recordCommand
        ->add_option("PATH", recordOptions.record,
                     "The record (JSON Lines), or its folder: every day's file in it, oldest first")
        ->required();
    recordCommand->add_flag("--csv", "CSV (the only form, for now)");
    recordCommand->footer(kRecordEnd);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help, out, err);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help, out, err);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version, out, err);
    } catch (const CLI::ParseError& error) {
        const std::vector<CLI::App*> parsed = app.get_subcommands();
        if (const std::string unknown = UnknownCommand(app, argc, argv); !unknown.empty()) {
            err << "zubrel32-flash: \"" << unknown << "\" is not a command; the commands are "
                << kCommandNames << "\n";
        } else if (parsed.empty() && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
            err << "zubrel32-flash: a command is needed: " << kCommandNames << "\n";
        } else {
            err << "zubrel32-flash: " << error.what() << "\n";
        }
        err << "See zubrel32-flash" << (parsed.empty() ? "" : " " + parsed.back()->get_name())
            << " --help\n";
        return kExitUsage;
    }

    if (listCommand->parsed()) return commands.list(list);
    if (inspectCommand->parsed()) return commands.inspect(inspect);
    if (stationCommand->parsed()) {
        // A reload reads them again, the config file afresh.
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]) == "station") {
                station.arguments.assign(argv + i + 1, argv + argc);
                break;
            }
        }
        return commands.station(station);
    }
    if (recordCommand->parsed()) return commands.record(recordOptions);
    return commands.program(program);
}

}  // namespace zubrel::cli
