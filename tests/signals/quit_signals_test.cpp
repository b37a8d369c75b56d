// An interrupt or termination signal ends the program with status 0, while
// its main thread is held up, whatever the launcher left the signals at.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtTest>

namespace {

enum class Inherited { defaults, ignored, blocked };

// Starts the probe with both signals as `inherited`, sends `number` once it
// is ready, and returns its exit status, or 100 + the signal that ended it.
int endingOf(int number, Inherited inherited) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ready[1], STDOUT_FILENO);
        sigset_t both;
        sigemptyset(&both);
        for (const int each : {SIGINT, SIGTERM}) {
            signal(each, inherited == Inherited::ignored ? SIG_IGN : SIG_DFL);
            sigaddset(&both, each);
        }
        sigprocmask(inherited == Inherited::blocked ? SIG_BLOCK : SIG_UNBLOCK, &both, nullptr);
        execl(SIGNAL_PROBE, "signal_probe", nullptr);
        _exit(127);
    }
    close(ready[1]);
    char byte = 0;
    const bool isReady = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (isReady) kill(pid, number);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!isReady) return -2;
    return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

class QuitSignalsTest : public QObject {
    Q_OBJECT

  private slots:
    void endings_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("inherited");
        const std::pair<const char *, Inherited> launches[] = {
            {"defaults", Inherited::defaults},
            {"inherited ignored", Inherited::ignored},
            {"inherited blocked", Inherited::blocked},
        };
        for (const auto &[launch, inherited] : launches) {
            QTest::addRow("SIGINT, %s", launch) << SIGINT << static_cast<int>(inherited);
            QTest::addRow("SIGTERM, %s", launch) << SIGTERM << static_cast<int>(inherited);
        }
    }
    void endings() {
        QFETCH(int, number);
        QFETCH(int, inherited);
        QCOMPARE(endingOf(number, static_cast<Inherited>(inherited)), 0);
    }
};

QTEST_APPLESS_MAIN(QuitSignalsTest)
#include "quit_signals_test.moc"
