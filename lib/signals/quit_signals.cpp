#include "signals/quit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>
#include <system_error>
#include <thread>

namespace {

void endOnSignal(int) { _exit(0); }

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGINT, SIGTERM}) sigaddset(&set, number);
    return set;
}

// Without a thread to wait in, a handler does the same; the commands then
// get both signals at their default, as exec resets handlers.
void endByHandler(const sigset_t &both) {
    struct sigaction wanted {};
    wanted.sa_handler = endOnSignal;
    sigemptyset(&wanted.sa_mask);
    for (const int number : {SIGINT, SIGTERM}) sigaction(number, &wanted, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
}

}  // namespace

void endOnTerminationSignals() {
    const sigset_t both = terminationSignals();
    // Blocked in every thread, so that only the waiting thread takes them.
    // A disposition inherited as ignored stays (commands inherit it, as under
    // nohup): Linux keeps a blocked signal pending even when it is ignored.
    for (const int number : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        sigaction(number, nullptr, &current);
        if (current.sa_handler != SIG_IGN) signal(number, SIG_DFL);
    }
    pthread_sigmask(SIG_BLOCK, &both, nullptr);
    try {
        std::thread([both] {
            int number = 0;
            while (sigwait(&both, &number) != 0) {
            }
            _exit(0);
        }).detach();
    } catch (const std::system_error &) {
        endByHandler(both);
    }
}
