// TOLMERAN: a control panel for the nginx service.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>

#include "process/process.h"
#include "signals/quit_signals.h"
#include "window.h"

int main(int argc, char **argv) {
    // Before anything changes a disposition: what was ignored at start stays
    // ignored in the commands.
    proc::record_inherited_signals();
    // A closed standard output must not end the program.
    signal(SIGPIPE, SIG_IGN);

    // The program reads no command line, so Qt sees argument 0 only.
    static int qtArgc = 1;
    static char *qtArgv[] = {argc > 0 ? argv[0] : const_cast<char *>("tolmeran"), nullptr};
    QApplication application(qtArgc, qtArgv);
    useDefaultLook(application);

    labels();
    chargeButtons();
    QWidget *window = buildWindow();

    quitOnTerminationSignals(application);
    window->show();
    application.exec();

    // An action or a start task may still be waiting for its command; ending
    // here, without destructors, leaves the commands to run on by themselves.
    _exit(0);
}
