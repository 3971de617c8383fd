// --help on Windows: the password file under %APPDATA% and its access control list, Ctrl+C and
// Ctrl+Break (Windows has no SIGTERM: closing the console ends the program at once).
#include "cli/HelpTexts.h"

#include <string>

#include "cli/ExitStatus.h"

namespace zubrel::cli {

// Windows wording of the help, held as constants; only this table is put together at program
// start. The negative status is 0xC000013A read as a signed 32-bit number: 3221225786 - 4294967296
// = -1073741510. Of the two closing parentheses, the first is text and the second ends the raw
// string.
const std::string kExitStatusTable = std::string(kCommonExitStatuses) + R"(
  130  interrupted with Ctrl+C or Ctrl+Break (program; list and inspect end at once with
       -1073741510, 0xC000013A, as every console program does))";

// A doubled backslash prints as one. In the echo example cmd keeps the space before the > as part
// of the line.
const char kPasswordHelp[] =
    "The login password: --password-file, else the environment variable ZUBREL32_PASSWORD,\n"
    "else the first line of %APPDATA%\\Zubrel32\\password, else the device's factory\n"
    "password. A password file whose access control list lets Everyone, Authenticated Users,\n"
    "Users or Guests read it is refused, and so is one whose first line ends in a space or a\n"
    "tab (cmd's \"echo secret > file\" writes one); a byte-order mark is not part of it.";

// Both keys raise one counter, so Ctrl+C and then Ctrl+Break already closes the sessions.
const char kSignals[] =
    "Ctrl+C or Ctrl+Break once: no new session starts, running ones finish (a flash cut\n"
    "short can leave a device without firmware); a second closes every session at once. The\n"
    "exit status is then 130. Closing the console window ends the program at once.";

const char kStationRecordHelp[] =
    "The record to append to (default: a file per day, "
    "%LOCALAPPDATA%\\Zubrel32\\station-YYYY-MM-DD.jsonl)";

// 130 is the sole interrupt status here, since Interrupt::ExitStatus() returns it for either key.
const char kStationEnd[] =
    "Ctrl+C or Ctrl+Break: no new unit starts, running sessions finish, the tally is\n"
    "printed; a second one ends every session at once (each written interrupted).\n"
    "Exit status: 0 no unit of this run failed, 1 one did, 2 bad usage or the record is\n"
    "written by another run, 3 the image cannot be programmed, 6 the record could not be\n"
    "written, 130 the sessions were ended by a second Ctrl+C.";

}  // namespace zubrel::cli
