// TOLMERAN: a control panel for the nginx service.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "output/line_writer.h"
#include "process/process.h"
#include "signals/quit_signals.h"
#include "startup/descriptors.h"
#include "startup/display.h"
#include "startup/session_bus.h"
#include "startup/standard_streams.h"
#include "startup/translations.h"
#include "window.h"

int main(int, char **argv) {
    // What the launcher left: closed streams first, before anything opens a
    // file; then the signals, before any thread exists.
    fillClosedStandardStreams();
    makeRoomForDescriptors();
    proc::prepare_signals();
    endOnTerminationSignals(finishStandardOutput);
    // A closed standard output must not end the program, nor a terminal
    // that refuses a background job's output (stty tostop) stop it. Set
    // after prepare_signals, so the commands get both at their default.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    leaveOutASilentSessionBus();

    const auto application =
        applicationOnDisplay(argv[0] ? argv[0] : const_cast<char *>("tolmeran"));
    useToolkitTranslations(*application);
    useApplicationSettings();
    useDefaultLook(*application);

    labels();
    chargeButtons();
    QWidget *window = buildWindow();
    window->show();
    // Until the loop runs, SIGINT and SIGTERM end the program the default way.
    QTimer::singleShot(0, eventLoopRuns);
    application->exec();

    // An action or a start task may still be waiting for its command; ending
    // here, without destructors, leaves the commands to run on by themselves.
    finishStandardOutput();
    _exit(0);
}
