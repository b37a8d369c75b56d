// The toolkit's own cost of a window's first growth: a Qt Widgets window
// of one empty text field, opened small, grows at once to WIDTH x HEIGHT.
// Then the cost of a copy of a selection over all of it: the field is
// filled with lines, selected and copied (Ctrl+A, Ctrl+C), the two keys
// answered and the selection drawn timed as one span. Prints the longest
// time the GUI thread was held by the growth (see loop_gaps.h) and that
// span, in ms.
// Usage: bench_qt_grow WIDTH HEIGHT
#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

#include "loop_gaps.h"

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_qt_grow WIDTH HEIGHT\n");
        return 2;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bench Qt growth"));
    auto *layout = new QVBoxLayout(&window);
    auto *field = new QPlainTextEdit;
    layout->addWidget(field);
    window.setFixedSize(width, 300);
    window.show();
    bool shown = false;
    longestStallMs([&] { shown = true; }, [&] { return shown; });
    bool grown = false;
    const double growStall = longestStallMs(
        [&] {
            window.setFixedSize(width, height);
            grown = true;
        },
        [&] { return grown; });

    QString lines;
    for (int i = height / field->fontMetrics().lineSpacing() + 1; i > 0; --i)
        lines += QStringLiteral("efgh\n");
    field->setPlainText(lines);
    field->setFocus();
    bool drawn = false;
    longestStallMs([&] { drawn = true; }, [&] { return drawn; });
    bool copied = false;
    double selectCopy = 0;
    longestStallMs(
        [&] {
            QElapsedTimer span;
            span.start();
            for (const int key : {Qt::Key_A, Qt::Key_C}) {
                QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier);
                QCoreApplication::sendEvent(field, &press);
                QKeyEvent release(QEvent::KeyRelease, key, Qt::ControlModifier);
                QCoreApplication::sendEvent(field, &release);
            }
            field->viewport()->repaint();
            selectCopy = double(span.nsecsElapsed()) / 1e6;
            copied = true;
        },
        [&] { return copied; });
    std::printf("%.1f %.2f\n", growStall, selectCopy);
    return 0;
}
