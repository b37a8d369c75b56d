#include "signals/quit_signals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

namespace {

int wakeFds[2] = {-1, -1};

void onSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFds[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

bool quitOnTerminationSignals(QCoreApplication &application) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wakeFds) != 0)
        return false;

    auto *notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [notifier] {
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });

    for (const int number : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        sigaction(number, nullptr, &current);
        if (current.sa_handler == SIG_IGN) continue;
        struct sigaction wanted {};
        wanted.sa_handler = onSignal;
        sigemptyset(&wanted.sa_mask);
        wanted.sa_flags = SA_RESTART;
        sigaction(number, &wanted, nullptr);
    }
    return true;
}
