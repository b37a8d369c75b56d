// A tiny program for the quit-signal tests: sets the handlers up, starts a
// second thread, tells its parent it is ready with one byte on standard
// output, and then holds its main thread in a long sleep, as a held-up GUI
// thread would be. Exit status: 0 when a signal ended it, 3 when nothing did.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "signals/quit_signals.h"

int main() {
    endOnTerminationSignals();
    std::thread([] { sleep(30); }).detach();
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, "r", 1);
    sleep(30);
    _exit(3);
}
