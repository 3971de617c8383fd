// The console on Windows. Live lines need the console's virtual-terminal processing, which
// Windows 10 and later can turn on; an older console, a pipe or a file gets plain lines.
#include "cli/Terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/Interrupt.h"
#include "platform/windows/Utf8.h"

// The C runtime's own split of the wide command line (msvcrt.dll). CommandLineToArgvW would do
// the same but loads shell32, which costs a tenth of a second at every start.
struct CrtStartupInfo {
    int newMode;
};
// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment,
                                      int expandWildcards, CrtStartupInfo* startup);

namespace zubrel::cli {

namespace {

UINT consoleOutputCodePage = 0;

void RestoreConsoleCodePage() {
    if (consoleOutputCodePage != 0) ::SetConsoleOutputCP(consoleOutputCodePage);
}

}  // namespace

std::vector<std::string> PrepareConsole(int argc, char** argv) {
    // Binary: "\n" stays one byte, so JSON Lines and plain lines are the Linux program's bytes.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // The program's texts are UTF-8 (a path may hold any script); the console shows them so
    // while the program runs, and gets its own page back at the end.
    const UINT current = ::GetConsoleOutputCP();
    if (current != 0 && current != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
        consoleOutputCodePage = current;
        std::atexit(RestoreConsoleCodePage);
    }
    // argv is in the ANSI code page, which cannot hold every file name: take the wide command
    // line instead.
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    CrtStartupInfo startup{0};
    if (::__wgetmainargs(&count, &wide, &environment, 0, &startup) != 0 || wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i]));
    // "/?" and "-?" ask for the usage, as of every Windows program; neither can be a file name.
    for (std::string& argument : arguments) {
        if (argument == "/?" || argument == "-?") argument = "--help";
    }
    return arguments;
}

bool StandardOutputIsJournal() { return false; }

bool StandardOutputTakesLiveLines() {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (output == INVALID_HANDLE_VALUE || output == nullptr || !::GetConsoleMode(output, &mode)) {
        return false;
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           ::SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool StandardInputIsTerminal() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    return input != INVALID_HANDLE_VALUE && input != nullptr && ::GetConsoleMode(input, &mode);
}

// Ctrl+C is handled on a thread of its own while a console read would go on waiting: the read
// starts only once the console has input.
std::optional<std::string> ReadLineUnlessInterrupted() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        if (Interrupt::Requested()) return std::nullopt;
        const DWORD waited = ::WaitForSingleObject(input, 50);
        if (waited == WAIT_OBJECT_0) break;
        if (waited != WAIT_TIMEOUT) return std::nullopt;
    }
    std::string line;
    if (!std::getline(std::cin, line) || Interrupt::Requested()) return std::nullopt;
    return line;
}

}  // namespace zubrel::cli
