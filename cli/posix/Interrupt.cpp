// Ctrl+C and SIGTERM on Linux: the handler counts them in lock-free atomics it may touch.
// A hang-up (SIGHUP: the SSH connection of the terminal dropped) is a first Ctrl+C that no
// second one follows: running sessions finish, none starts, and no hang-up closes them.
#include "cli/Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace zubrel::cli {

namespace {

std::atomic<int> interrupts{0};
std::atomic<bool> notesWritten{true};
std::atomic<int> firstSignal{0};
std::atomic<bool> hungUp{false};
std::atomic<bool> reloadOnHangUp{false};
std::atomic<bool> reloadAsked{false};

void OnHangUp(int signal) {
    if (reloadOnHangUp.load()) {
        reloadAsked.store(true);
        return;
    }
    int none = 0;
    firstSignal.compare_exchange_strong(none, signal);
    hungUp.store(true);
}

void OnInterrupt(int signal) {
    int none = 0;
    firstSignal.compare_exchange_strong(none, signal);
    const int seen = interrupts.fetch_add(1) + 1;
    if (!notesWritten.load()) return;
    const char* note = seen == 1 ? "\ninterrupted: running sessions finish, none starts; "
                                   "Ctrl+C again closes them at once\n"
                                 : "\nclosing every session\n";
    const char* end = note;
    while (*end != '\0') ++end;
    // write(2) is safe here; a failed note changes nothing.
    [[maybe_unused]] const ssize_t written =
        ::write(STDERR_FILENO, note, static_cast<size_t>(end - note));
}

}  // namespace

void Interrupt::Install() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    struct sigaction hangUp {};
    hangUp.sa_handler = OnHangUp;
    sigemptyset(&hangUp.sa_mask);
    ::sigaction(SIGHUP, &hangUp, nullptr);
}

bool Interrupt::Requested() { return interrupts.load() >= 1 || hungUp.load(); }

bool Interrupt::Immediate() { return interrupts.load() >= 2; }

void Interrupt::ReloadOnHangUp(bool reload) { reloadOnHangUp.store(reload); }

bool Interrupt::TakeReload() { return reloadAsked.exchange(false); }

void Interrupt::SetNotesWritten(bool written) { notesWritten.store(written); }

// 128 plus the signal, as shells report a process that a signal ended.
int Interrupt::ExitStatus() {
    const int first = firstSignal.load();
    return 128 + (first == SIGTERM || first == SIGHUP ? first : SIGINT);
}

}  // namespace zubrel::cli
