// Ends the event loop on an interrupt (SIGINT) or termination (SIGTERM) signal.
//
// A signal handler may do almost nothing, so the handler only writes a byte
// to a socket pair; a QSocketNotifier on the GUI thread reads it and quits
// the application. Only the first signal is acted on: the notifier is then
// switched off, and later signals do nothing. A signal that arrives before
// the event loop runs waits in the socket and quits it as soon as it starts.
//
// Call on the GUI thread, after the QApplication exists and just before the
// event loop starts: until then the two signals keep the system's default.
// A signal that the program inherited as ignored stays ignored.
//
// Returns false, changing nothing, if the socket pair cannot be made; the
// signals then end the program in the system's way.
#pragma once

class QCoreApplication;

bool quitOnTerminationSignals(QCoreApplication &application);
