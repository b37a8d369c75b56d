// How the panel's output area takes in a failure text of a given shape
// (lines x bytes a line) on a screen smaller than the text: the longest
// time the GUI thread is held while it comes in, while it is selected and
// copied (Ctrl+A, Ctrl+C), and while a short text replaces it; peak RSS
// growth while it comes in; the window's size; which scroll bars showed (1 across, 2 down,
// 3 both) and whether they went away again; whether the copy was whole. With "qt" instead of
// "panel", the toolkit's floor: a plain QPlainTextEdit of the screen's available size shown with
// the same text once.
//
// Prints "stall_ms select_copy_ms replace_ms hwm_growth_kib width height
// bars_shown bars_gone copy_whole" (the floor: "stall_ms hwm_growth_kib").
//
// With "repaint CHARS panel|qt": one line of CHARS characters arrives in a
// shown 800 x 200 field, and at once Ctrl+End jumps to its end: the time of
// that key (the toolkit moving the caret), of the repaint after it, and the
// longest gap of a 10 ms timer over the 2 s after them (the caret blinking
// there, the line measured meanwhile). Then, the line measured, the median
// time of a repaint with the view at the line's start and at its end, and
// the longest gap of the timer over 3 s with the caret at the end. Prints
// "key_ms jump_ms jump_gap_ms start_ms end_ms blink_gap_ms".
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "loop_gaps.h"
#include "panel_input.h"
#include "window.h"
#include "window/whole_text_edit.h"

namespace {

std::string shape(long lines, long bytes) {
    std::string line(static_cast<std::size_t>(bytes - 1), 'e');
    line += '\n';
    std::string text;
    text.reserve(line.size() * static_cast<std::size_t>(lines));
    for (long i = 0; i < lines; ++i) text += line;
    return text;
}

int qtFloor(const std::string &bytes) {
    QPlainTextEdit edit;
    edit.setLineWrapMode(QPlainTextEdit::NoWrap);
    edit.resize(edit.screen()->availableSize());
    edit.show();
    bool started = false;
    longestStallMs([&] { started = true; }, [&] { return started; });
    QString text = QString::fromStdString(bytes);
    const long before = statusKib("VmHWM:");
    bool shown = false;
    const double stall = longestStallMs(
        [&] {
            edit.setPlainText(text);
            shown = true;
        },
        [&] { return shown; });
    std::printf("%.1f %ld\n", stall, statusKib("VmHWM:") - before);
    return 0;
}

// Which scroll bars show: 1 across, 2 down.
int barsShown() {
    return (txtoutput->horizontalScrollBar()->isVisible() ? 1 : 0) +
           (txtoutput->verticalScrollBar()->isVisible() ? 2 : 0);
}

double medianRepaintMs(QWidget *viewport) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        viewport->repaint();
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double longestGapMs(int forMs) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.nsecsElapsed() - last);
        last = clock.nsecsElapsed();
    });
    tick.start();
    while (clock.elapsed() < forMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return double(longest) / 1e6;
}

int repaint(long chars, bool floor) {
    QString line;
    const QString unit = QStringLiteral("AVAT Tov. Wa fi ");
    while (line.size() < chars) line += unit;
    line.truncate(chars);
    std::unique_ptr<QPlainTextEdit> field;
    WholeTextEdit *panel = nullptr;
    if (floor) {
        field = std::make_unique<QPlainTextEdit>();
        field->setLineWrapMode(QPlainTextEdit::NoWrap);
    } else {
        panel = new WholeTextEdit;
        field.reset(panel);
    }
    field->resize(800, 200);
    field->show();
    field->setFocus();
    while (!field->isActiveWindow()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    // The text arrives and is drawn; the user jumps to its end at once.
    if (panel) {
        panel->setWholeText(line);
        while (panel->isTakingIn()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } else {
        field->setPlainText(line);
    }
    QCoreApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    pressControlKey(field.get(), Qt::Key_End);
    const double key = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    field->viewport()->repaint();
    const double jump = double(clock.nsecsElapsed()) / 1e6;
    const double jumpGap = longestGapMs(2000);
    field->moveCursor(QTextCursor::Start);
    while (panel && panel->longLines().isPreparing())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QScrollBar *across = field->horizontalScrollBar();
    const double start = medianRepaintMs(field->viewport());
    across->setValue(across->maximum());
    const double end = medianRepaintMs(field->viewport());
    field->moveCursor(QTextCursor::End);
    const double blink = longestGapMs(3000);
    std::printf("%.2f %.2f %.1f %.2f %.2f %.1f\n", key, jump, jumpGap, start, end, blink);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "repaint") == 0) {
        QApplication application(argc, argv);
        return repaint(std::stol(argv[2]), std::strcmp(argv[3], "qt") == 0);
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LINES BYTES_A_LINE panel|qt\n", argv[0]);
        return 2;
    }
    const long lines = std::stol(argv[1]);
    const long bytes = std::stol(argv[2]);
    const bool floor = std::strcmp(argv[3], "qt") == 0;
    QApplication application(argc, argv);
    const std::string text = shape(lines, bytes);
    if (floor) return qtFloor(text);

    useDefaultLook(application);
    labels();
    chargeButtons();
    QWidget *window = buildWindow();
    window->show();
    bool started = false;
    longestStallMs([&] { started = true; }, [&] { return started; });
    // The bytes are handed over, as a command's are.
    std::string given = text;
    const long before = statusKib("VmHWM:");

    bool sent = false;
    const double stall = longestStallMs(
        [&] {
            txtoutput->setWholeUtf8(std::move(given));
            sent = true;
        },
        [&] { return sent && !txtoutput->isTakingIn(); });
    const int shown = barsShown();
    // Before the copy is read back: that is the benchmark's memory, not the
    // window's.
    const long grown = statusKib("VmHWM:") - before;
    txtoutput->setFocus();
    bool copied = false;
    const double selectCopy = longestStallMs(
        [&] {
            pressControlKey(txtoutput, Qt::Key_A);
            pressControlKey(txtoutput, Qt::Key_C);
            copied = true;
        },
        [&] { return copied; });
    const bool whole =
        QGuiApplication::clipboard()->text().toUtf8() == QByteArray::fromStdString(text);
    QGuiApplication::clipboard()->clear();
    bool replaced = false;
    const double replace = longestStallMs(
        [&] {
            txtoutput->setWholeUtf8("exit status 1");
            replaced = true;
        },
        [&] { return replaced && !txtoutput->isRetiring(); });
    const bool gone = barsShown() == 0;
    std::printf("%.1f %.1f %.1f %ld %d %d %d %d %d\n", stall, selectCopy, replace, grown,
                window->width(), window->height(), shown, gone ? 1 : 0, whole ? 1 : 0);
    return 0;
}
