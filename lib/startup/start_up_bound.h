// A start-up that cannot finish ends, instead of waiting for ever.
//
// Qt waits, with no time limit, for things that may never come: a thread
// it could not start (its D-Bus helper, waited for from the accessibility
// bridge's first use of the bus; its display's event reader), a display or
// bus that stops answering after its first reply, a compositor that never
// configures the window. The program then shows nothing and never ends.
//
// Qt says when it cannot start a thread ("QThread::start: Thread creation
// error (REASON)"). From boundTheStartUp() on, that message ends the program
// at once with status 1 and one line: "tolmeran: cannot start: a thread the
// toolkit waits for cannot be had (REASON)" while the start-up runs, the
// same without "cannot start: " after it, for Qt would wait as long then.
//
// For the rest there is a last resort: a thread of this layer watches the
// GUI thread until the window has been shown (its first expose). Once 60 s
// have passed since the start, and the GUI thread has used no processor
// time for the last 10 s, the start-up has stopped: the program ends with
// status 1 and "tolmeran: cannot start: nothing has moved for 10 s while
// waiting for WHAT (after 60 s)", WHAT the step named last by
// startUpWaitsFor(). A start that is slow but still moving is never ended,
// however long it takes; nothing here is shorter on a fast machine.
#pragma once

class QWidget;

// Call on the GUI thread, once the standard streams are filled and the
// signals set up, before the QApplication is made.
void boundTheStartUp();

// Names what the start-up waits for from now on, for the line above;
// `what` must live for the program's life (a literal).
void startUpWaitsFor(const char *what);

// The start-up is over once `window` has been shown. Call on the GUI
// thread before showing it.
void startUpEndsWhenShown(QWidget &window);
