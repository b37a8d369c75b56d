// Ends the program on an interrupt (SIGINT) or termination (SIGTERM) signal:
// at once, with exit status 0, whatever the program inherited and whatever
// its other threads are doing.
//
// The program keeps nothing that an orderly end would save, and its GUI
// thread can be held up (Qt's accessibility bridge waits on the session bus
// in some calls), so the event loop is not asked: a thread of its own waits
// for either signal and ends the process with _exit(0). Both signals are
// blocked in every other thread for it, whatever the launcher handed over;
// one inherited as ignored is still taken (Linux keeps a blocked signal
// pending even when ignored) and stays ignored in the commands, as under
// nohup. Were no thread to be had, a handler that calls _exit(0) serves
// instead.
//
// Call first thing in main(), before any other thread exists, so that every
// later thread inherits the blocked mask. Commands get their own signal
// mask from the process facility.
#pragma once

void endOnTerminationSignals();
