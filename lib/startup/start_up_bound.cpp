#include "startup/start_up_bound.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <QEvent>
#include <QObject>
#include <QString>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "process/texts.h"
#include "thread/start_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds startUpBound{60};
constexpr std::chrono::seconds stillFor{10};
constexpr std::chrono::milliseconds lookEvery{500};

std::atomic<const char *> waitingFor{"the display"};
std::atomic<bool> finished{false};
// Wakes the watch at once when the window shows, so that its thread is gone
// soon after (a limit on tasks counts it until then).
std::mutex finishing;
std::condition_variable finishedChanged;
// Set on the GUI thread before any other thread reads it.
QtMessageHandler passOn = nullptr;
clockid_t guiThreadClock;
bool guiThreadClockKnown = false;

void writeError(const char *text, std::size_t length) {
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text, length);
}

void writeError(const std::string &text) { writeError(text.data(), text.size()); }

// Qt words the reason with strerror, in the user's locale: the program's
// own fixed text for the same number, where one matches.
std::string reasonOf(const QString &qtReason) {
    const QByteArray local = qtReason.toLocal8Bit();
    for (int number = 1; number <= 132; ++number)
        if (local == strerror(number)) return proc::errno_text(number);
    return local.toStdString();
}

const QLatin1String threadFailure("QThread::start: Thread creation error");

// Qt waits for the thread it could not start: end now, rather than never.
[[noreturn]] void endForToolkitThread(const QString &text) {
    const char *const prefix = finished.load() ? "tolmeran: " : "tolmeran: cannot start: ";
    try {
        // "... error (Resource temporarily unavailable)": the part in brackets.
        QString reason = text.mid(threadFailure.size()).trimmed();
        if (reason.startsWith(u'(') && reason.endsWith(u')')) reason = reason.mid(1).chopped(1);
        std::string line = prefix;
        line += "a thread the toolkit waits for cannot be had";
        if (!reason.isEmpty()) line += " (" + reasonOf(reason) + ")";
        writeError(line + "\n");
    } catch (const std::bad_alloc &) {
        writeError(prefix, std::strlen(prefix));
        static const char rest[] = "a thread the toolkit waits for cannot be had\n";
        writeError(rest, sizeof rest - 1);
    }
    _exit(1);
}

void onToolkitMessage(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (text.startsWith(threadFailure)) endForToolkitThread(text);
    if (passOn) passOn(type, context, text);
}

// The GUI thread's processor time, or nothing where it cannot be read.
bool guiThreadTime(timespec &time) {
    return guiThreadClockKnown && clock_gettime(guiThreadClock, &time) == 0;
}

void watchTheStartUp(Clock::time_point started) {
    timespec last{};
    const bool measured = guiThreadTime(last);
    auto lastMoved = Clock::now();
    for (;;) {
        {
            std::unique_lock lock(finishing);
            if (finishedChanged.wait_for(lock, lookEvery, [] { return finished.load(); })) return;
        }
        timespec now{};
        // Where the time cannot be read, the start-up counts as moving.
        if (!measured || !guiThreadTime(now) || now.tv_sec != last.tv_sec ||
            now.tv_nsec != last.tv_nsec) {
            last = now;
            lastMoved = Clock::now();
            continue;
        }
        if (finished.load() || Clock::now() - started < startUpBound ||
            Clock::now() - lastMoved < stillFor)
            continue;
        writeError("tolmeran: cannot start: nothing has moved for " +
                   std::to_string(stillFor.count()) + " s while waiting for " + waitingFor.load() +
                   " (after " + std::to_string(startUpBound.count()) + " s)\n");
        _exit(1);
    }
}

// The window's first paint: it is on the screen.
class FirstPaint : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            {
                const std::lock_guard lock(finishing);
                finished.store(true);
            }
            finishedChanged.notify_all();
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};

}  // namespace

void boundTheStartUp() {
    const auto started = Clock::now();
    passOn = qInstallMessageHandler(onToolkitMessage);
    guiThreadClockKnown = pthread_getcpuclockid(pthread_self(), &guiThreadClock) == 0;
    std::function<void()> watching = [started] { watchTheStartUp(started); };
    if (const std::error_code error = startRetrying(ThreadSource{}, watching)) {
        writeError("tolmeran: cannot start: the threads it needs cannot be had (" +
                   threadFailureText(error) + ")\n");
        _exit(1);
    }
}

void startUpWaitsFor(const char *what) { waitingFor.store(what); }

void startUpEndsWhenShown(QWidget &window) { window.installEventFilter(new FirstPaint(&window)); }
