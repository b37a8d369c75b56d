// An interrupt or termination signal ends the program: before the event
// loop runs the default way (killed by that signal), once it runs with
// status 0 after what the program does before its end, while its main
// thread is held up, whatever the launcher left the signals at.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtTest>
#include <fstream>
#include <string>

namespace {

enum class Inherited { defaults, ignored, blocked };
enum class Sent { beforeLoop, afterLoop };

// Whether `number` is still pending for the whole of process `pid`.
bool pendingIn(pid_t pid, int number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
    return false;
}

class Probe {
  public:
    explicit Probe(Inherited inherited) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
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
        close(in[0]);
        close(out[1]);
        toProbe_ = in[1];
        fromProbe_ = out[0];
    }
    ~Probe() {
        close(toProbe_);
        close(fromProbe_);
    }

    bool answers(char expected) {
        char byte = 0;
        return read(fromProbe_, &byte, 1) == 1 && byte == expected;
    }
    // Starts the stand-in event loop; false if the probe is gone.
    bool startLoop() { return write(toProbe_, "s", 1) == 1 && answers('l'); }
    void send(int number) const { kill(pid_, number); }
    void awaitTaken(int number) const {
        while (pendingIn(pid_, number)) usleep(1000);
    }
    // The exit status, or 100 + the signal that ended it.
    int ending() const {
        int status = 0;
        waitpid(pid_, &status, 0);
        return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int toProbe_ = -1;
    int fromProbe_ = -1;
};

}  // namespace

class QuitSignalsTest : public QObject {
    Q_OBJECT

  private slots:
    void endings_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("inherited");
        QTest::addColumn<int>("sent");
        const std::pair<const char *, Inherited> launches[] = {
            {"defaults", Inherited::defaults},
            {"inherited ignored", Inherited::ignored},
            {"inherited blocked", Inherited::blocked},
        };
        const std::pair<const char *, Sent> moments[] = {
            {"before the loop", Sent::beforeLoop},
            {"once the loop runs", Sent::afterLoop},
        };
        for (const auto &[launch, inherited] : launches)
            for (const auto &[moment, sent] : moments)
                for (const auto &[name, number] :
                     {std::pair{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}})
                    QTest::addRow("%s, %s, %s", name, launch, moment)
                        << number << static_cast<int>(inherited) << static_cast<int>(sent);
    }
    void endings() {
        QFETCH(int, number);
        QFETCH(int, inherited);
        QFETCH(int, sent);
        Probe probe(static_cast<Inherited>(inherited));
        QVERIFY(probe.pid() > 0);
        if (!probe.answers('r')) {
            probe.send(SIGKILL);
            QFAIL(qPrintable(QStringLiteral("probe not ready, ended %1").arg(probe.ending())));
        }
        if (static_cast<Sent>(sent) == Sent::afterLoop) QVERIFY(probe.startLoop());
        probe.send(number);
        if (static_cast<Sent>(sent) == Sent::afterLoop) {
            QVERIFY(probe.answers('e'));
            QCOMPARE(probe.ending(), 0);
        } else if (static_cast<Inherited>(inherited) != Inherited::ignored) {
            QVERIFY(!probe.answers('e'));
            QCOMPARE(probe.ending(), 100 + number);
        } else {
            // Ignored before the loop runs, taken once it does.
            probe.awaitTaken(number);
            const bool lived = probe.startLoop();
            probe.send(number);
            QVERIFY(probe.answers('e'));
            QCOMPARE(probe.ending(), 0);
            QVERIFY2(lived, "ended by a signal it inherited ignored, before the loop ran");
        }
    }
};

QTEST_APPLESS_MAIN(QuitSignalsTest)
#include "quit_signals_test.moc"
