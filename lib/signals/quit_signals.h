// Ends the program on an interrupt (SIGINT) or termination (SIGTERM) signal.
//
// Before the event loop runs, either signal ends the process the system's
// default way: the parent sees it killed by that signal, as it would any
// program that has not started yet. Once the loop runs, the first of them
// calls `beforeEnd` (on a thread of this layer's own), then ends the program
// with exit status 0, whatever its other threads are doing; any later one
// finds it gone or waits behind the first.
//
// Beyond what `beforeEnd` does, the program keeps nothing that an orderly
// end would save, and its GUI thread can be held up (in the display
// connection while it starts, on the session bus in some accessibility
// calls), so the event loop is not asked:
// a thread of its own waits for either signal. Both are blocked in every
// other thread for it, whatever the launcher handed over. One inherited as
// ignored stays ignored until the loop runs; from then on it is taken
// (Linux keeps a blocked signal pending even when ignored) and stays ignored
// in the commands, as under nohup. Were no thread to be had, a handler
// serves instead, and ends the program without calling `beforeEnd`, which
// need not be safe in a signal handler.
//
// Call endOnTerminationSignals() first thing in main(), before any other
// thread exists, so that every later thread inherits the blocked mask; call
// eventLoopRuns() just before the window is shown: the window on the screen
// is the loop running, as far as anyone sending a signal can tell.
// Commands get their own signal mask from the process facility.
#pragma once

void endOnTerminationSignals(void (*beforeEnd)());

// From now on SIGINT and SIGTERM end the program with status 0.
void eventLoopRuns();
