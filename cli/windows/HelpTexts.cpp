// --help on Windows: the password file under %APPDATA% and its access control list, Ctrl+C and
// Ctrl+Break (Windows has no SIGTERM: closing the console ends the program at once).
#include "cli/HelpTexts.h"

#include <string>

#include "cli/ExitStatus.h"

namespace zubrel::cli {

const std::string kExitStatusTable = std::string(kCommonExitStatuses) + R"(
  130  interrupted with Ctrl+C or Ctrl+Break (program; list and inspect end at once with
       -1073741510, 0xC000013A, as every console program does))";

const char kPasswordHelp[] =
    "The login password: --password-file, else the environment variable ZUBREL32_PASSWORD,\n"
    "else the first line of %APPDATA%\\Zubrel32\\password, else the device's factory\n"
    "password. A password file whose access control list lets Everyone, Authenticated Users,\n"
    "Users or Guests read it is refused, and so is one whose first line ends in a space or a\n"
    "tab (cmd's \"echo secret > file\" writes one); a byte-order mark is not part of it.";

const char kSignals[] =
    "Ctrl+C or Ctrl+Break once: no new session starts, running ones finish (a flash cut\n"
    "short can leave a device without firmware); a second closes every session at once. The\n"
    "exit status is then 130. Closing the console window ends the program at once.";

}  // namespace zubrel::cli
