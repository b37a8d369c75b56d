// Ends the program on an interrupt (SIGINT) or termination (SIGTERM) signal:
// at once, with exit status 0, whatever the program inherited and whatever
// its threads are doing.
//
// The program keeps nothing that an orderly end would save, and its GUI
// thread can be held up (a synchronous call on the accessibility bus, a slow
// display), so the handler does not ask the event loop: it ends the process
// itself with _exit(0), which is safe in a signal handler. A launcher may
// hand both signals over ignored or blocked; they are handled and unblocked
// all the same.
//
// Call first thing in main(), before any thread exists, so that every
// thread inherits the unblocked mask. It changes only these two signals;
// commands get their own signal set-up from the process facility.
#pragma once

void endOnTerminationSignals();
