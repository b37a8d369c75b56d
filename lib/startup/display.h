// The application object, on whatever display the session offers.
//
// Without a reachable display Qt reports its missing platform through
// qFatal: a stock text about reinstalling, then an abort with a core. Here
// that becomes one line on standard error that names the problem, and exit
// status 1. With a display, whatever Qt says while it connects passes on
// unchanged.
#pragma once

#include <memory>

class QApplication;

// Makes the QApplication, showing Qt no command-line options (the program
// reads none): only `programName` as argument 0. Returns only on success;
// otherwise ends the process with status 1.
std::unique_ptr<QApplication> applicationOnDisplay(char *programName);
