// Termination signals end the event loop, once, and leave inherited
// ignores alone. Each case runs in a forked child with its own application.
#include "signals/quit_signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <QtTest>

namespace {

constexpr int quitByLoop = 0;  // exec() returned: the signal quit the loop
constexpr int timedOut = 3;    // the loop ran on: the signal did nothing

// In a child: the application, the handlers, `raise` before the loop, a
// fallback timer; the child's exit status tells what happened.
int statusOfChild(const std::function<void()> &before, const std::function<void()> &inLoop) {
    const pid_t pid = fork();
    if (pid == 0) {
        before();
        int argc = 1;
        char name[] = "quit_signals";
        char *argv[] = {name, nullptr};
        QCoreApplication application(argc, argv);
        if (!quitOnTerminationSignals(application)) _exit(4);
        QTimer::singleShot(0, inLoop);
        QTimer::singleShot(1500, [] { _exit(timedOut); });
        _exit(application.exec() == 0 ? quitByLoop : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

class QuitSignalsTest : public QObject {
    Q_OBJECT

  private slots:
    void endsTheLoop_data() {
        QTest::addColumn<int>("number");
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
    }
    void endsTheLoop() {
        QFETCH(int, number);
        QCOMPARE(statusOfChild([] {}, [number] { raise(number); }), quitByLoop);
    }

    // Sent between set-up and the loop: kept, and acted on once it runs.
    void signalBeforeTheLoopWaitsForIt() {
        const pid_t pid = fork();
        if (pid == 0) {
            int argc = 1;
            char name[] = "quit_signals";
            char *argv[] = {name, nullptr};
            QCoreApplication application(argc, argv);
            quitOnTerminationSignals(application);
            raise(SIGTERM);
            QTimer::singleShot(1500, [] { _exit(timedOut); });
            _exit(application.exec());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), quitByLoop);
    }

    // Later signals neither end the process another way nor matter.
    void onlyTheFirstCounts() {
        QCOMPARE(statusOfChild([] {},
                               [] {
                                   raise(SIGTERM);
                                   raise(SIGINT);
                                   raise(SIGTERM);
                               }),
                 quitByLoop);
    }

    void inheritedIgnoreStays() {
        QCOMPARE(statusOfChild([] { signal(SIGINT, SIG_IGN); }, [] { raise(SIGINT); }), timedOut);
    }
};

QTEST_APPLESS_MAIN(QuitSignalsTest)
#include "quit_signals_test.moc"
