#include "startup/display.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QThreadPool>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "startup/platform_choice.h"
#include "thread/start_thread.h"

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
// Set when the program chose the platform itself (platform_choice.h).
bool platformChosen = false;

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
// could not be reached: the user's, not a platform the program chose.
std::string noDisplayLine() {
    std::string settings;
    for (const char *name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        if (platformChosen && std::string_view(name) == "QT_QPA_PLATFORM") continue;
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

// Qt's own words for a display that did not answer: the X11 plugin's, then
// the Wayland plugin's.
constexpr const char *connectionFailures[] = {"could not connect to display",
                                              "Failed to create wl_display"};

bool saysConnectionFailed(const QString &text) {
    for (const char *words : connectionFailures)
        if (text.startsWith(QLatin1String(words))) return true;
    return false;
}

// Whether the display alone kept every platform plugin Qt tried from
// starting: each plugin that failed to load had just failed to connect.
// A plugin that is missing, or failed for any other reason (a library it
// needs, say), is not the display's fault.
bool displayIsTheCause() {
    bool connectionFailed = false;
    bool pluginFailed = false;
    for (const HeldMessage &message : held) {
        if (saysConnectionFailed(message.text)) {
            connectionFailed = true;
        } else if (message.text.startsWith(
                       QLatin1String("Could not load the Qt platform plugin"))) {
            if (!connectionFailed) return false;
            connectionFailed = false;
            pluginFailed = true;
        } else if (message.text.startsWith(
                       QLatin1String("Could not find the Qt platform plugin"))) {
            return false;
        }
    }
    return pluginFailed;
}

// The window opened, on the platform the program tried second (Wayland):
// that the first (X11) could not connect was the program's trial, not what
// the user asked for, and says nothing they must act on.
void forgetTheFirstPlatformsFailure() {
    std::erase_if(held, [](const HeldMessage &message) {
        return saysConnectionFailed(message.text) ||
               message.text.startsWith(QLatin1String("Could not load the Qt platform plugin"));
    });
}

void writeError(const std::string &text) {
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
}

// The program's own first line, then Qt's lines as Qt would print them, its
// fatal one last, written here so that Qt does not abort after it.
[[noreturn]] void passOnAndEnd(HeldMessage fatal) {
    writeError("tolmeran: cannot open the window: the toolkit reported:\n");
    held.pop_back();
    passHeldOn();
    const QString text = qFormatLogMessage(
        fatal.type,
        QMessageLogContext(fatal.file.constData(), fatal.line, fatal.function.constData(),
                           fatal.category.constData()),
        fatal.text);
    writeError(text.toStdString() + "\n");
    _exit(1);
}

void holdWhileConnecting(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    // Qt may wait for ever for a thread it could not start: the handler
    // before this one hears of it at once.
    if (text.startsWith(QLatin1String("QThread::start:"))) {
        passOn(type, context, text);
        return;
    }
    held.push_back({type, context.file, context.line, context.function, context.category, text});
    if (type != QtFatalMsg) return;
    if (!text.contains(QLatin1String("platform plugin"))) {
        passHeldOn();  // not about the window: Qt's text, and Qt's abort after it
        return;
    }
    if (!displayIsTheCause()) passOnAndEnd(held.back());
    writeError(noDisplayLine());
    _exit(1);
}

}  // namespace

namespace {

// Qt's widgets allocate as they lay out and draw; where memory is tightly
// limited (ulimit -v) that can throw from inside any event. Qt is not
// exception-safe: after such a throw a layout or a paint may be half done,
// so the event cannot simply be dropped. The program's own entry points
// catch what they allocate themselves (the action queue, the text field,
// the window's handlers), where nothing of Qt's is left half done. What is
// left for here is a throw from inside Qt's own handling: the program ends
// with one fixed line on standard error and status 1, rather than go on in
// an unknown state, or abort with a core as Qt would.
class Application : public QApplication {
  public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::bad_alloc &) {
            static const char line[] = "tolmeran: out of memory inside the toolkit\n";
            [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
            _exit(1);
        }
    }
};

// Qt fills large areas on threads of its shared pool and waits for them, for
// ever when a pool thread could not be started (a tight ulimit -v). One
// thread on the program's small stack, started while there is room and never
// let go, does every fill: no later start can fail. `firstTask` is its first.
void startThePool(std::function<void()> firstTask) {
    QThreadPool *pool = QThreadPool::globalInstance();
    pool->setStackSize(threadStackBytes);
    pool->setMaxThreadCount(1);
    pool->setExpiryTimeout(-1);
    pool->start(std::move(firstTask));
}

// fontconfig's FcInit, from the copy the toolkit loaded; null where it has none.
using FontconfigInit = int (*)();
FontconfigInit fontconfigInit() {
    return reinterpret_cast<FontconfigInit>(dlsym(RTLD_DEFAULT, "FcInit"));
}

// Shared by the GUI thread and the pool's, which says when it is done.
struct FontLoading {
    std::mutex mutex;
    std::condition_variable done;
    bool loaded = false;
};

// A thread's first allocation takes it a malloc arena of its own: 64 MiB of
// address space, which under ulimit -v the toolkit's own threads and
// plug-ins may not spare if a thread takes it before they come.
bool addressSpaceIsUnlimited() {
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

}  // namespace

std::unique_ptr<QApplication> applicationOnDisplay(char *programName) {
    // Qt keeps references to both for the application's lifetime.
    static int argc = 1;
    static char *argv[] = {programName, nullptr};
    platformChosen = choosePlatform();
    passOn = qInstallMessageHandler(holdWhileConnecting);
    // fontconfig's configuration, which the first widget's font would
    // otherwise read and parse on the GUI thread (dozens of files, several
    // milliseconds), is loaded on the pool's thread while the application
    // connects. fontconfig keeps one configuration a process and takes it
    // atomically, so whichever thread comes first loads it for both. It reads
    // the environment, so it is over before this returns.
    const FontconfigInit init = addressSpaceIsUnlimited() ? fontconfigInit() : nullptr;
    const auto fonts = std::make_shared<FontLoading>();
    if (init)
        startThePool([init, fonts] {
            init();
            {
                const std::lock_guard lock(fonts->mutex);
                fonts->loaded = true;
            }
            fonts->done.notify_all();
        });
    auto application = std::make_unique<Application>(argc, argv);
    if (platformChosen) forgetTheFirstPlatformsFailure();
    passHeldOn();
    if (init) {
        std::unique_lock lock(fonts->mutex);
        fonts->done.wait(lock, [&] { return fonts->loaded; });
    } else {
        startThePool([] {});
    }
    return application;
}
