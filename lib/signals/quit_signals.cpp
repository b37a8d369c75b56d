#include "signals/quit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace {

void onSignal(int) { _exit(0); }

}  // namespace

void endOnTerminationSignals() {
    struct sigaction wanted {};
    wanted.sa_handler = onSignal;
    sigemptyset(&wanted.sa_mask);
    sigset_t both;
    sigemptyset(&both);
    for (const int number : {SIGINT, SIGTERM}) {
        sigaction(number, &wanted, nullptr);
        sigaddset(&both, number);
    }
    pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
}
