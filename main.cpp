// TOLMERAN: a control panel for the nginx service.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>
#include <chrono>

#include "actions.h"
#include "ending/end_request.h"
#include "input/action_queue.h"
#include "output/line_writer.h"
#include "process/process.h"
#include "signals/quit_signals.h"
#include "startup/descriptors.h"
#include "startup/display.h"
#include "startup/session_bus.h"
#include "startup/standard_streams.h"
#include "startup/start_up_bound.h"
#include "startup/translations.h"
#include "thread/gui_thread.h"
#include "window.h"

namespace {

// The lines still waiting for standard output at the end get this long in
// all, from the first request to end, however the reader behaves. The
// window closed, or a signal came: nothing more runs, held presses and
// input included.
EndRequest endRequest(std::chrono::seconds(2), [] { actionQueue->stop(); });

void endRequested() { endRequest.request(); }

// Rung by the signal thread once the loop runs; made before it does.
gui_thread::Bell *closeWindowsBell = nullptr;

// On the signal thread, which waits for nothing but the lines: the GUI
// thread may be held up (or merely slow on a loaded machine), so it is only
// rung to close the window, and this thread ends the program itself at
// once (on return), or once the lines still waiting have had their time.
void endBySignal() {
    const auto deadline = endRequest.request();
    if (standardOutput().finishBy(std::chrono::steady_clock::now())) return;
    closeWindowsBell->ring();
    standardOutput().finishBy(deadline);
}

}  // namespace

int main(int, char **argv) {
    // What the launcher left: closed streams first, before anything opens a
    // file; then the signals, before any thread exists.
    fillClosedStandardStreams();
    makeRoomForDescriptors();
    proc::prepare_signals();
    endOnTerminationSignals(endBySignal);
    // A closed standard output must not end the program, nor a terminal
    // that refuses a background job's output (stty tostop) stop it. Set
    // after prepare_signals, so the commands get both at their default.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    standardOutput();  // its thread, while memory is plentiful
    boundTheStartUp();
    // The bus is judged while the toolkit connects to the display; its
    // verdict is taken before the first widget, Qt's first use of the bus.
    startUpWaitsFor("the session bus");
    startJudgingTheSessionBus();

    startUpWaitsFor("the display");
    const auto application =
        applicationOnDisplay(argv[0] ? argv[0] : const_cast<char *>("tolmeran"));
    useToolkitTranslations(*application);
    useApplicationSettings();
    useDefaultLook(*application);
    startUpWaitsFor("the session bus");
    leaveOutASilentSessionBus();

    startUpWaitsFor("the toolkit to make the widgets (fonts, accessibility bus)");
    labels();
    chargeButtons();
    prepareActions();
    QWidget *window = buildWindow();
    QObject::connect(application.get(), &QGuiApplication::lastWindowClosed, endRequested);
    gui_thread::Bell bell([] { QApplication::closeAllWindows(); });
    closeWindowsBell = &bell;
    startUpEndsWhenShown(*window);
    startUpWaitsFor("the window to be shown by the display");
    // Showing the window and running the loop are one step: a signal sent
    // once the window can be seen ends the program with status 0, even
    // before the loop's first round. Until here, the default way.
    eventLoopRuns();
    window->show();
    application->exec();

    // An action or a start task may still be waiting for its command; ending
    // here, without destructors, leaves the commands to run on by themselves.
    standardOutput().finishBy(endRequest.request());
    _exit(0);
}
