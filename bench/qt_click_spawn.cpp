// The toolkit's floor for a press: one push button beside a text field in a
// Qt Widgets window. A click hands `systemctl stop nginx` to a waiting
// thread, which runs it through proc::run and hands the field a new text,
// the two texts taking turns so that every click redraws the field.
// Usage: bench_qt_click_spawn [WIDTH HEIGHT]
#include <unistd.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "process/process.h"

int main(int argc, char **argv) {
    proc::prepare_signals();
    QApplication app(argc, argv);
    int width = 468, height = 400;
    if (argc == 3) {
        width = std::atoi(argv[1]);
        height = std::atoi(argv[2]);
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("bench Qt click spawn"));
    auto *columns = new QHBoxLayout(&window);
    auto *left = new QVBoxLayout;
    auto *button = new QPushButton(QStringLiteral("Stop"));
    left->addWidget(button);
    left->addStretch();
    columns->addLayout(left);
    auto *field = new QPlainTextEdit(QStringLiteral("ready"));
    columns->addWidget(field);
    window.resize(width, height);
    window.setFixedSize(window.size());

    std::mutex mutex;
    std::condition_variable wake;
    int pending = 0;
    QObject::connect(button, &QPushButton::clicked, [&] {
        {
            std::lock_guard lock(mutex);
            ++pending;
        }
        wake.notify_one();
    });
    std::thread([&] {
        const proc::Command command{"systemctl", {"stop", "nginx"}};
        for (long count = 0;; ++count) {
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return pending > 0; });
                --pending;
            }
            proc::run(command);
            const QString text =
                count % 2 ? QStringLiteral("stopped\ncommand executed:\nsystemctl stop nginx")
                          : QStringLiteral(
                                "stopping\nthe server\ncommand executed:\nsystemctl stop nginx");
            QMetaObject::invokeMethod(field, [field, text] { field->setPlainText(text); });
        }
    }).detach();

    window.show();
    // The thread still waits on this frame's mutex: end without unwinding.
    _exit(app.exec());
}
