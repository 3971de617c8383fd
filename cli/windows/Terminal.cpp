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

// The console's visible window, not its buffer. One column less than it shows: a console that
// wraps as soon as its last column is written would push each full line onto the next.
std::optional<TerminalSize> StandardOutputSize() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return std::nullopt;
    }
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns < 2 || rows < 1) return std::nullopt;
    return TerminalSize{columns - 1, rows};
}

struct UnechoedTyping::SavedMode {
    DWORD mode;
};

// Without line input and echo the console hands over each key; processed input keeps Ctrl+C a
// signal for the handler.
UnechoedTyping::UnechoedTyping() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || input == nullptr || !::GetConsoleMode(input, &mode)) {
        return;
    }
    const DWORD unechoed = (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                           ENABLE_PROCESSED_INPUT;
    if (!::SetConsoleMode(input, unechoed)) return;
    saved_ = std::make_unique<SavedMode>(SavedMode{mode});
}

UnechoedTyping::~UnechoedTyping() {
    if (saved_) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
}

// The console's input also holds mouse, focus and key-release records: only pressed keys with a
// character count.
std::optional<std::string> ReadKeysUnlessInterrupted() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        if (Interrupt::Requested()) return std::nullopt;
        const DWORD waited = ::WaitForSingleObject(input, 50);
        if (waited == WAIT_TIMEOUT) continue;
        if (waited != WAIT_OBJECT_0) return std::nullopt;
        INPUT_RECORD records[64];
        DWORD got = 0;
        if (!::ReadConsoleInputW(input, records, 64, &got)) return std::nullopt;
        std::wstring typed;
        for (DWORD i = 0; i < got; ++i) {
            const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
            if (records[i].EventType != KEY_EVENT || !key.bKeyDown) continue;
            if (key.uChar.UnicodeChar == 0) continue;
            typed.append(key.wRepeatCount > 0 ? key.wRepeatCount : 1, key.uChar.UnicodeChar);
        }
        if (Interrupt::Requested()) return std::nullopt;
        if (!typed.empty()) return Utf8(typed);
    }
}

}  // namespace zubrel::cli
