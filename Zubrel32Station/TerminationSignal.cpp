// The handler writes a byte to a socket pair, the one thing it may safely do; the event loop
// reads it.
#include "TerminationSignal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>

namespace {

// Turns process signals into Received on the Qt event loop: Note writes a byte to one end of the
// pair, and the notifier on the other end reads it and emits. The descriptors are global because a
// signal handler gets no object pointer, so only one TerminationSignal may exist at a time.
int pipeEnds[2] = {-1, -1};

void Note(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[0], &byte, 1);
}

}  // namespace

TerminationSignal::TerminationSignal(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeEnds) != 0) return;
    notifier_ = new QSocketNotifier(pipeEnds[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        // Takes one byte per activation; any left over wake the notifier again.
        [[maybe_unused]] const ssize_t read = ::read(pipeEnds[1], &byte, 1);
        emit Received();
    });
    struct sigaction action {};
    action.sa_handler = Note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

TerminationSignal::~TerminationSignal() {
    // Default actions return first, so Note cannot write to a closed descriptor.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    delete notifier_;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}
