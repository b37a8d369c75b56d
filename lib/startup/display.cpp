#include "startup/display.h"

#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct HeldMessage {
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    QString text;
};

// Only touched on the GUI thread while the application object is made.
std::vector<HeldMessage> held;
QtMessageHandler passOn = nullptr;

void passHeldOn() {
    qInstallMessageHandler(passOn);
    for (const HeldMessage &message : held)
        passOn(message.type,
               QMessageLogContext(message.file.constData(), message.line,
                                  message.function.constData(), message.category.constData()),
               message.text);
    held.clear();
}

// Names the settings that chose the display, so the line says which one
// could not be reached.
std::string noDisplayLine() {
    std::string settings;
    for (const char *name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const char *value = std::getenv(name);
        if (!value || !*value) continue;
        if (!settings.empty()) settings += ", ";
        settings += std::string(name) + "=" + value;
    }
    if (settings.empty())
        return "tolmeran: no display to open the window on: neither DISPLAY nor "
               "WAYLAND_DISPLAY is set\n";
    return "tolmeran: cannot open the window: no display could be reached (" + settings + ")\n";
}

void holdWhileConnecting(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    held.push_back({type, context.file, context.line, context.function, context.category, text});
    if (type != QtFatalMsg) return;
    if (!text.contains(QLatin1String("platform plugin"))) {
        passHeldOn();  // not ours to word: Qt's text, and Qt's abort after it
        return;
    }
    const std::string line = noDisplayLine();
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    _exit(1);
}

}  // namespace

std::unique_ptr<QApplication> applicationOnDisplay(char *programName) {
    // Qt keeps references to both for the application's lifetime.
    static int argc = 1;
    static char *argv[] = {programName, nullptr};
    passOn = qInstallMessageHandler(holdWhileConnecting);
    auto application = std::make_unique<QApplication>(argc, argv);
    passHeldOn();
    return application;
}
