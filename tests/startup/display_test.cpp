// Memory that runs out inside the toolkit's handling of an event ends the
// program with one line and status 1, in a child of its own (this program
// started again, not a fork: the toolkit starts threads): not an event
// dropped with the toolkit half done, nor Qt's abort.
#include "startup/display.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QtTest>
#include <cstdlib>
#include <new>
#include <string>

extern char **environ;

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

}  // namespace

class DisplayTest : public QObject {
    Q_OBJECT

  private slots:
    void outOfMemoryInsideTheToolkitEndsTheProgram() {
        int errors[2];
        QVERIFY(pipe(errors) == 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, errors[0]);
        static char self[] = "/proc/self/exe";
        static char child[] = "--child";
        char *arguments[] = {self, child, nullptr};
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, self, &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        QCOMPARE(spawned, 0);
        close(errors[1]);
        std::string said;
        char buffer[4096];
        ssize_t got;
        while ((got = read(errors[0], buffer, sizeof buffer)) > 0)
            said.append(buffer, static_cast<std::size_t>(got));
        close(errors[0]);
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY2(WIFEXITED(status), qPrintable(QString::fromStdString(said)));
        QVERIFY2(WEXITSTATUS(status) == 1, qPrintable(QString::fromStdString(said)));
        QCOMPARE(said, std::string("tolmeran: out of memory inside the toolkit\n"));
    }
};

int main(int argc, char **argv) {
    if (argc == 2 && std::string(argv[1]) == "--child") runOutOfMemoryInAnEvent();
    DisplayTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "display_test.moc"
