#include "signals/quit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <initializer_list>

#include "thread/start_thread.h"

namespace {

std::atomic<bool> loopRuns{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");
// Set when the handler stands in for the waiting thread.
bool byHandler = false;
void (*beforeEnding)() = nullptr;

// Which of the two the launcher left ignored; written before any thread.
bool inheritedIgnored[NSIG] = {};

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGINT, SIGTERM}) sigaddset(&set, number);
    return set;
}

// Dies of `number` as if the program never handled it: default action
// back, then the signal sent to this thread with it unblocked here.
// Everything used is async-signal-safe.
[[noreturn]] void dieOf(int number) {
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    _exit(128 + number);  // not reached: the default action ends the process
}

// What a signal the waiting thread took does; returns only for one still
// to be ignored.
void actOnTaken(int number) {
    if (loopRuns.load()) {
        beforeEnding();
        _exit(0);
    }
    if (!inheritedIgnored[number]) dieOf(number);
}

void onSignal(int number) {
    if (loopRuns.load()) _exit(0);
    // The handler runs with `number` blocked: the raise inside lands once
    // it returns, at the default action.
    signal(number, SIG_DFL);
    raise(number);
}

// Without a thread to wait in, a handler does the same; the commands then
// get both signals at their default, as exec resets handlers. One inherited
// as ignored is left ignored until the loop runs.
void handle(bool inheritedAsIgnored) {
    struct sigaction wanted {};
    wanted.sa_handler = onSignal;
    sigemptyset(&wanted.sa_mask);
    for (const int number : {SIGINT, SIGTERM})
        if (inheritedIgnored[number] == inheritedAsIgnored) sigaction(number, &wanted, nullptr);
}

void endByHandler(const sigset_t &both) {
    byHandler = true;
    handle(false);
    pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
}

}  // namespace

void endOnTerminationSignals(void (*beforeEnd)()) {
    beforeEnding = beforeEnd;
    const sigset_t both = terminationSignals();
    // A disposition inherited as ignored stays (commands inherit it, as
    // under nohup); the others are put back to their default.
    for (const int number : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        sigaction(number, nullptr, &current);
        inheritedIgnored[number] = current.sa_handler == SIG_IGN;
        if (!inheritedIgnored[number]) signal(number, SIG_DFL);
    }
    pthread_sigmask(SIG_BLOCK, &both, nullptr);
    std::function<void()> waiting = [] {
        const sigset_t waitedFor = terminationSignals();
        for (;;) {
            int number = 0;
            if (sigwait(&waitedFor, &number) == 0) actOnTaken(number);
        }
    };
    if (startDetachedThread(waiting)) endByHandler(both);
}

void eventLoopRuns() {
    loopRuns.store(true);
    if (byHandler) handle(true);
}
