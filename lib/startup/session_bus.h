// The session bus, judged before the toolkit may use it.
//
// Qt's accessibility bridge connects to the session bus the first time a
// widget changes (whether or not a screen reader runs), on the GUI thread
// and with no time limit: a bus that takes the connection and never
// answers would hold the start-up for ever. So before the QApplication is
// made, a thread of this layer opens the session bus with libdbus itself,
// as Qt will (a private connection to the address, then the bus's Hello),
// and waits for it for one second at most. The address is
// DBUS_SESSION_BUS_ADDRESS, or where it is unset libdbus's own default:
// $XDG_RUNTIME_DIR/bus when that is a socket of this user, else
// "autolaunch:". Every transport, list and fallback libdbus knows is so
// judged the way Qt will meet it.
//
// A bus that answers in that time, or that cannot be opened or refuses or
// closes at once, is left to Qt as it is. One that does not is left out
// for this run: Qt is shown the address "disabled:", which Qt (through
// libdbus) and GLib refuse at once, and QT_LINUX_ACCESSIBILITY_ALWAYS_ON is
// unset (the commands still get both as the launcher set them). One line
// on standard error says so ("tolmeran: the session bus
// (ADDRESS) did not answer within 1 s: going on without it, and without
// accessibility"). The judge's thread may stay blocked in libdbus for a
// long while after (a connect that never completes, a Hello that waits for
// libdbus's own timeout): it owns everything it touches.
//
// Where the address is one autolaunch: entry, libdbus asks dbus-launch
// where the bus is at each connection, and Qt would ask once more (a fork
// and an exec on the way to the first frame, and an answer no one judged).
// A bus so found that answered is shown to Qt by the address the judge
// reached instead (its socket's "unix:path=" or "unix:abstract=", and the
// bus's "guid="); the commands get DBUS_SESSION_BUS_ADDRESS as the launcher
// set it. Where that address cannot be told, Qt asks dbus-launch itself.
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
    answered,  // answered Hello in time
    refused,   // could not be opened, or refused or closed the connection, in time
    silent,    // did not answer in time
};

// The address libdbus opens for the session bus: DBUS_SESSION_BUS_ADDRESS
// when set (even empty), else its own default, as above.
std::string sessionBusAddress();

// Judges the bus at `address` (a D-Bus address list), waiting at most
// `limit` for its answer. Blocks the calling thread meanwhile; the judging
// itself runs on a thread of its own, which may outlive the call.
BusVerdict judgeBus(const std::string &address, std::chrono::milliseconds limit);

// What main() calls, in two steps, so that the toolkit connects to the
// display while the bus is judged. Qt's first use of the bus is the first
// widget's (the accessibility bridge); the QApplication itself does not
// touch it.
//
// startJudgingTheSessionBus(): after the signals are set up and before the
// QApplication is made. Starts the judge; returns once its stand-ins are
// gone, so the toolkit's own threads can be had.
//
// leaveOutASilentSessionBus(): before the first widget is made. Waits for
// the verdict, within one second of the start, and leaves a silent bus out,
// as above; starts the judging first if it was not started. Returns only
// when the start-up can go on; otherwise ends the process with status 1.
void startJudgingTheSessionBus();
void leaveOutASilentSessionBus();
