// The toolkit's own cost of a window's first growth: a Qt Widgets window
// of one empty text field, opened small, grows at once to WIDTH x HEIGHT.
// Then the cost of drawing a selection over all of it: the field is filled
// with lines and selected (Ctrl+A). Prints the longest time the GUI thread
// was held for each, in ms (see loop_gaps.h).
// Usage: bench_qt_grow WIDTH HEIGHT
#include <QApplication>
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
    bool selected = false;
    const double selectStall = longestStallMs(
        [&] {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
            QCoreApplication::sendEvent(field, &press);
            selected = true;
        },
        [&] { return selected; });
    std::printf("%.1f %.1f\n", growStall, selectStall);
    return 0;
}
