// A tiny program for the quit-signal tests: sets the handlers up, starts a
// second thread, tells its parent it is ready with "r" on standard output,
// and then holds its main thread, as a held-up GUI thread would be. A byte
// on standard input stands for the event loop starting: the probe says so
// and answers "l". What runs before a signal ends it says "e". Exit status:
// 0 when a signal ended it, 3 when nothing did.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "signals/quit_signals.h"

int main() {
    endOnTerminationSignals([] { [[maybe_unused]] ssize_t said = write(STDOUT_FILENO, "e", 1); });
    std::thread([] { sleep(30); }).detach();
    [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, "r", 1);
    char byte = 0;
    if (read(STDIN_FILENO, &byte, 1) == 1) {
        eventLoopRuns();
        written = write(STDOUT_FILENO, "l", 1);
    }
    sleep(30);
    _exit(3);
}
