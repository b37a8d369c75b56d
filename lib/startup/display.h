// The application object, on whatever display the session offers.
//
// When no platform plugin starts, Qt says so through qFatal: a stock text
// about reinstalling, then an abort with a core. Here it ends with exit
// status 1 instead. Where the display is the cause (none is set, or none
// answered the connection) that is one line on standard error naming the
// settings tried (the user's: not a platform the program chose itself, see
// platform_choice.h). For any other cause (a plugin that does not exist, one
// that cannot load a library) the program's own first line says the window
// could not be opened and Qt's own lines follow, for they name the plugin
// and the ones that exist. Whatever else Qt says while it connects passes
// on unchanged; but where the program chose the platforms itself and the
// window opened on the second, Qt's lines on the first one's failure to
// connect are left out. The toolkit's shared pool of worker threads gets one
// thread, on the program's small stack (thread/start_thread.h), kept for
// good: the toolkit waits for ever for a pool thread it could not start. It
// starts before the display is connected and meanwhile loads fontconfig's
// configuration, which the first widget would otherwise load on the GUI
// thread; that reads the environment, and is done when the application object
// is returned, so the start-up may set the environment again after that.
// Under a limit on address space (ulimit -v) it starts after the display is
// connected and loads nothing: a thread that allocates early takes room
// the toolkit's own threads need.
//
// Memory that runs out inside the toolkit's own handling of an event
// (std::bad_alloc from a widget's layout or drawing) leaves it in no known
// state: the program then ends with "tolmeran: out of memory inside the
// toolkit" on standard error and status 1. The program's own code catches
// what it allocates where it runs; see display.cpp.
#pragma once

#include <memory>

class QApplication;

// Makes the QApplication, showing Qt no command-line options (the program
// reads none): only `programName` as argument 0. Returns only on success;
// otherwise ends the process with status 1.
std::unique_ptr<QApplication> applicationOnDisplay(char *programName);
