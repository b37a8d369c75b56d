// The toolkit's own cost: one Qt Widgets window, one push button at the top.
// Usage: bench_qt_one_button [WIDTH HEIGHT [GROWN_WIDTH GROWN_HEIGHT]]
// With a grown size, a click makes the window that size, as tolmeran grows
// for a wider output, so both draw into buffers of the same size.
#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    int width = 468, height = 400;
    if (argc >= 3) {
        width = std::atoi(argv[1]);
        height = std::atoi(argv[2]);
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("bench Qt one button"));
    auto *layout = new QVBoxLayout(&window);
    auto *button = new QPushButton(QStringLiteral("Start"));
    layout->addWidget(button);
    layout->addStretch();
    if (argc == 5) {
        const QSize grown(std::atoi(argv[3]), std::atoi(argv[4]));
        QObject::connect(button, &QPushButton::clicked, &window,
                         [&window, grown] { window.setFixedSize(grown); });
    }
    window.resize(width, height);
    window.setFixedSize(window.size());
    window.show();
    return app.exec();
}
