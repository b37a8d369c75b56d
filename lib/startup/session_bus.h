// The session bus, judged before the toolkit may use it.
//
// Qt's accessibility bridge connects to the session bus the first time a
// widget changes (whether or not a screen reader runs), on the GUI thread
// and with no time limit: a bus that takes the connection and never
// answers would hold the start-up for ever. So before the QApplication is
// made, a thread of this layer connects to the bus named by
// DBUS_SESSION_BUS_ADDRESS and waits for its first answer (the
// authentication reply, then the reply to Hello), for one second at most.
//
// A bus that answers in that time, or refuses or closes at once, is left to
// Qt as it is. A bus that does not is left out for this run: Qt is shown
// the address "disabled:", which Qt (through libdbus) and GLib refuse at
// once, and QT_LINUX_ACCESSIBILITY_ALWAYS_ON is unset. One line on standard
// error says so ("tolmeran: the session bus (ADDRESS) did not answer within
// 1 s: going on without it, and without accessibility").
//
// Addresses are judged as libdbus reads them: entries separated by ';'
// tried in turn until one connects. Only unix sockets are judged (path= and
// abstract=, the forms session buses use); an entry of any other kind
// (tcp:, autolaunch:, unixexec:, ...) that is reached, and an unset
// address, are Qt's own business, as are entries that all fail at once.
//
// Qt also needs three threads of its own by then (the display's event
// reader, the D-Bus connection and its pool's worker) and waits for ever for
// one it cannot have. The judge runs beside two threads held meanwhile,
// standing for those three; call it once the program's own threads run.
// Where the three cannot be had, the start-up cannot go on and ends with
// status 1 and a line ("tolmeran: cannot start: the threads it needs cannot
// be had (pthread_create: resource temporarily unavailable)").
#pragma once

#include <chrono>
#include <string>

enum class BusVerdict {
    answered,  // answered, or refused or closed the connection in time
    silent,    // connected and did not answer in time
    unjudged,  // no address, a kind not judged here, or nothing to connect to
};

// Judges the bus at `address` (a D-Bus address list), waiting at most
// `limit` for its answer. Blocks the calling thread meanwhile.
BusVerdict judgeBus(const std::string &address, std::chrono::milliseconds limit);

// What main() calls, after the signals are set up and before the
// QApplication is made: judges the session bus off this thread within one
// second and leaves a silent one out, as above. Returns only when the
// start-up can go on; otherwise ends the process with status 1.
void leaveOutASilentSessionBus();
