// How the panel's window takes in a long failure text: the longest time the
// GUI thread is held while N lines come in, and the memory left once a
// short text replaces them; then, a third of a second into the intake of
// a second text as long, what a select all (Ctrl+A) and a copy (Ctrl+C)
// cost: the two keys answered and the selection drawn, timed as one span;
// the longest hold from them to the end of the intake; and whether the
// clipboard got the whole text. Prints "lines stall_ms replace_stall_ms
// rss_before_kib rss_after_kib window_width window_height retire_s
// select_copy_ms rest_stall_ms copy_whole".
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QWidget>
#include <cstdio>
#include <string>

#include "loop_gaps.h"
#include "panel_input.h"
#include "window.h"
#include "window/whole_text_edit.h"

namespace {

std::string linesOf(const char *line, long lines) {
    std::string text;
    for (long i = 0; i < lines; ++i) text += line;
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    const long lines = argc > 1 ? std::stol(argv[1]) : 1'000'000;
    QApplication application(argc, argv);
    useDefaultLook(application);
    labels();
    chargeButtons();
    QWidget *window = buildWindow();
    window->show();
    bool started = false;
    longestStallMs([&] { started = true; }, [&] { return started; });
    const long before = statusKib("VmRSS:");

    std::string text = linesOf("abcd\n", lines);
    bool sent = false;
    const double stall = longestStallMs(
        [&] {
            txtoutput->setWholeUtf8(std::move(text));
            sent = true;
        },
        [&] { return sent && !txtoutput->isTakingIn(); });
    bool replaced = false;
    const double replaceStall = longestStallMs(
        [&] {
            txtoutput->setWholeUtf8("exit status 1");
            replaced = true;
        },
        [&] { return replaced; });
    // What is left to give back goes in slices of its own; the C library
    // then trims on a thread of its own.
    QElapsedTimer settling;
    settling.start();
    while (txtoutput->isRetiring()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const double retireS = double(settling.elapsed()) / 1e3;
    while (settling.elapsed() < qint64(retireS * 1e3) + 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const long after = statusKib("VmRSS:");

    // Keys go where a user's would: to the focused output area.
    txtoutput->setFocus();
    const std::string second = linesOf("efgh\n", lines);
    txtoutput->setWholeUtf8(second);
    QElapsedTimer intake;
    intake.start();
    while (intake.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    bool copied = false;
    double selectCopy = 0;
    const double restStall = longestStallMs(
        [&] {
            QElapsedTimer span;
            span.start();
            pressControlKey(txtoutput, Qt::Key_A);
            pressControlKey(txtoutput, Qt::Key_C);
            txtoutput->viewport()->repaint();
            selectCopy = double(span.nsecsElapsed()) / 1e6;
            copied = true;
        },
        [&] { return copied && !txtoutput->isTakingIn(); });
    const bool whole = QGuiApplication::clipboard()->text() == QString::fromStdString(second);
    std::printf("%ld %.1f %.1f %ld %ld %d %d %.1f %.2f %.1f %d\n", lines, stall, replaceStall,
                before, after, window->width(), window->height(), retireS, selectCopy, restStall,
                whole ? 1 : 0);
    return 0;
}
