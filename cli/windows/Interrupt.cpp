// Ctrl+C and Ctrl+Break on Windows. The console calls the handler on a thread of its own, so it
// only counts the press in lock-free atomics and writes its note; returning TRUE keeps the
// process alive for the sessions to finish or be closed.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "cli/Interrupt.h"

namespace zubrel::cli {

namespace {

std::atomic<int> interrupts{0};
std::atomic<bool> notesWritten{true};

BOOL WINAPI OnConsoleControl(DWORD control) {
    if (control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT) {
        // Closing the console, logging off or shutting down: Windows ends the process once the
        // handler returns, whatever it does, so the default handling stands.
        return FALSE;
    }
    const int seen = interrupts.fetch_add(1) + 1;
    if (!notesWritten.load()) return TRUE;
    const char* note = seen == 1 ? "\ninterrupted: running sessions finish, none starts; "
                                   "Ctrl+C again closes them at once\n"
                                 : "\nclosing every session\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), note, static_cast<DWORD>(std::strlen(note)),
                &written, nullptr);
    return TRUE;
}

}  // namespace

void Interrupt::Install() { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool Interrupt::Requested() { return interrupts.load() >= 1; }

bool Interrupt::Immediate() { return interrupts.load() >= 2; }

// Windows has no hang-up signal to reload on.
void Interrupt::ReloadOnHangUp(bool) {}

bool Interrupt::TakeReload() { return false; }

void Interrupt::SetNotesWritten(bool written) { notesWritten.store(written); }

// Windows has no signal numbers; 130 is what scripts written for the Linux program test for.
int Interrupt::ExitStatus() { return 130; }

}  // namespace zubrel::cli
