// --help on Linux: the XDG password file and its permission bits, SIGINT, SIGTERM and SIGHUP.
#include "cli/HelpTexts.h"

#include <string>

#include "cli/ExitStatus.h"

namespace zubrel::cli {

// Linux wording of the help, held as constants; only this table is put together at program start.
// Its rows are 128 plus the signal number, as Interrupt::ExitStatus() computes it: SIGHUP is 1,
// SIGINT 2 and SIGTERM 15, giving 129, 130 and 143.
const std::string kExitStatusTable = std::string(kCommonExitStatuses) + R"(
  129  the terminal hung up (SIGHUP): the sessions that had started ran to their end
  130  interrupted with Ctrl+C
  143  ended by SIGTERM)";

const char kPasswordHelp[] =
    "The login password: --password-file, else the environment variable ZUBREL32_PASSWORD,\n"
    "else the first line of $XDG_CONFIG_HOME/zubrel32/password (~/.config/zubrel32/password),\n"
    "else the device's factory password. A password file that others may read is refused,\n"
    "and so is one whose first line ends in a space or a tab.";

// The first signal alone sets the status: Ctrl+C followed by SIGTERM closes the sessions and still
// gives 130.
const char kSignals[] =
    "Ctrl+C or SIGTERM once: no new session starts, running ones finish (a flash cut short\n"
    "can leave a device without firmware); a second Ctrl+C or signal closes every session\n"
    "at once. The exit status is then 130 (Ctrl+C) or 143 (SIGTERM). A hang-up of the\n"
    "terminal (SIGHUP, a dropped SSH connection) is a first Ctrl+C that is never followed by\n"
    "a second: running sessions finish; exit status 129.";

const char kStationRecordHelp[] =
    "The record to append to (default: a file per day, "
    "$XDG_STATE_HOME/zubrel32/station-YYYY-MM-DD.jsonl, ~/.local/state/zubrel32/ without "
    "XDG_STATE_HOME; a systemd service's $STATE_DIRECTORY/station-YYYY-MM-DD.jsonl)";

// A hang-up does not raise the count behind Interrupt::Immediate(), so two presses are still
// needed after it.
const char kStationEnd[] =
    "Ctrl+C, SIGTERM or a hang-up: no new unit starts, running sessions finish, the tally is\n"
    "printed; a second Ctrl+C or SIGTERM ends every session at once (each written\n"
    "interrupted).\n"
    "Exit status: 0 no unit of this run failed, 1 one did, 2 bad usage or the record is\n"
    "written by another run, 3 the image cannot be programmed, 6 the record could not be\n"
    "written, 130/143 the sessions were ended by a second Ctrl+C or SIGTERM.";

}  // namespace zubrel::cli
