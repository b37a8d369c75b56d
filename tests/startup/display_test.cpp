// Each case runs in a child of its own (this program started again, not a
// fork: the toolkit starts threads, and there is one application a
// process). Memory that runs out inside the toolkit's handling of an event
// ends the program with one line and status 1: not an event dropped with the
// toolkit half done, nor Qt's abort. fontconfig's configuration is loaded
// off the GUI thread, and is done when the application is returned.
#include "startup/display.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <utility>

extern char **environ;

// Stands in for fontconfig's own, for the whole process: notes who loads
// the configuration, and takes long enough that a return that did not wait
// for it would come first.
std::atomic<pid_t> firstLoader{0};
std::atomic<bool> loaded{false};

extern "C" int FcInit() {
    pid_t none = 0;
    firstLoader.compare_exchange_strong(none, gettid());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    static const auto real = reinterpret_cast<int (*)()>(dlsym(RTLD_NEXT, "FcInit"));
    const int done = real();
    loaded = true;
    return done;
}

namespace {

// Stands for a widget whose layout or drawing finds no memory.
class OutOfMemoryInside : public QObject {
  public:
    bool event(QEvent *event) override {
        if (event->type() == QEvent::User) throw std::bad_alloc();
        return QObject::event(event);
    }
};

[[noreturn]] void runOutOfMemoryInAnEvent() {
    static char name[] = "display_test";
    const auto application = applicationOnDisplay(name);
    OutOfMemoryInside receiver;
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    QTimer::singleShot(10000, [] { _exit(3); });  // the event never came
    application->exec();
    _exit(2);  // the loop went on after it
}

// Exit status 0, or what was wrong on standard error.
[[noreturn]] void loadFonts() {
    static char name[] = "display_test";
    const auto application = applicationOnDisplay(name);
    if (!loaded) {
        fputs("returned before fontconfig's configuration was loaded\n", stderr);
        _exit(1);
    }
    if (firstLoader == gettid()) {
        fputs("the GUI thread loaded fontconfig's configuration\n", stderr);
        _exit(1);
    }
    _exit(0);
}

// Runs this program with `mode`; its exit status and standard error.
std::pair<int, std::string> runChild(const char *mode) {
    int errors[2];
    if (pipe(errors) != 0) return {-1, "pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, errors[0]);
    static char self[] = "/proc/self/exe";
    char *arguments[] = {self, const_cast<char *>(mode), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(errors[1]);
    std::string said;
    char buffer[4096];
    ssize_t got;
    while ((got = read(errors[0], buffer, sizeof buffer)) > 0)
        said.append(buffer, static_cast<std::size_t>(got));
    close(errors[0]);
    if (spawned != 0) return {-1, "posix_spawn"};
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, said};
    return {WEXITSTATUS(status), said};
}

}  // namespace

class DisplayTest : public QObject {
    Q_OBJECT

  private slots:
    void outOfMemoryInsideTheToolkitEndsTheProgram() {
        const auto [status, said] = runChild("--out-of-memory");
        QVERIFY2(status == 1, said.c_str());
        QCOMPARE(said, std::string("tolmeran: out of memory inside the toolkit\n"));
    }

    void fontconfigIsLoadedOffTheGuiThreadBeforeTheReturn() {
        const auto [status, said] = runChild("--fonts");
        QVERIFY2(status == 0, said.c_str());
        QCOMPARE(said, std::string());
    }
};

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--out-of-memory") runOutOfMemoryInAnEvent();
    if (argc == 2 && std::string(argv[1]) == "--fonts") loadFonts();
    DisplayTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "display_test.moc"
