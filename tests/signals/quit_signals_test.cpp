// Termination signals end the event loop, once, and leave inherited
// ignores alone. Each case runs the small probe application.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtTest>

namespace {

constexpr int quitByLoop = 0;
constexpr int ranOn = 3;

// Runs the probe with `plan`, SIGINT ignored beforehand if asked; returns
// its exit status, or 100 + the signal that ended it.
int probe(const char *plan, bool ignoreInterrupt = false) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, ignoreInterrupt ? SIG_IGN : SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execl(SIGNAL_PROBE, "signal_probe", plan, nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

class QuitSignalsTest : public QObject {
    Q_OBJECT

  private slots:
    void plans_data() {
        QTest::addColumn<QByteArray>("plan");
        QTest::addColumn<bool>("ignoreInterrupt");
        QTest::addColumn<int>("status");
        QTest::newRow("SIGINT quits") << QByteArray("INT") << false << quitByLoop;
        QTest::newRow("SIGTERM quits") << QByteArray("TERM") << false << quitByLoop;
        // Sent between set-up and the loop: kept, and acted on once it runs.
        QTest::newRow("before the loop") << QByteArray("before") << false << quitByLoop;
        // Later signals neither end the process another way nor matter.
        QTest::newRow("only the first counts")
            << QByteArray("TERM INT TERM") << false << quitByLoop;
        QTest::newRow("inherited ignore stays") << QByteArray("INT") << true << ranOn;
    }
    void plans() {
        QFETCH(QByteArray, plan);
        QFETCH(bool, ignoreInterrupt);
        QFETCH(int, status);
        QCOMPARE(probe(plan.constData(), ignoreInterrupt), status);
    }
};

QTEST_APPLESS_MAIN(QuitSignalsTest)
#include "quit_signals_test.moc"
