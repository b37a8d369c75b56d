// The toolkit's own cost of a window's first growth: a Qt Widgets window
// of one empty text field, opened small, grows at once to WIDTH x HEIGHT.
// Prints the longest time the GUI thread was held, in ms (see loop_gaps.h).
// Usage: bench_qt_grow WIDTH HEIGHT
#include <QApplication>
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
    layout->addWidget(new QPlainTextEdit);
    window.setFixedSize(width, 300);
    window.show();
    bool shown = false;
    longestStallMs([&] { shown = true; }, [&] { return shown; });
    bool grown = false;
    const double stall = longestStallMs(
        [&] {
            window.setFixedSize(width, height);
            grown = true;
        },
        [&] { return grown; });
    std::printf("%.1f\n", stall);
    return 0;
}
