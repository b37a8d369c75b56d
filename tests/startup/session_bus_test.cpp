// The bus judge against fake buses on unix sockets, each failing in its own
// way, against a real dbus-daemon, and against address lists and defaults
// as libdbus reads them.
#include "startup/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

enum class Plays { silent, authOnly, rejects, closes };

constexpr auto judgeLimit = 300ms;

// A bus on a unix socket (a file, or an abstract name) that takes every
// connection and plays its part on a thread until it is destroyed.
class FakeBus {
  public:
    FakeBus(const std::string &where, bool abstract, Plays part) : plays(part) {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un place{};
        place.sun_family = AF_UNIX;
        std::memcpy(place.sun_path + (abstract ? 1 : 0), where.data(), where.size());
        const auto length = offsetof(sockaddr_un, sun_path) + where.size() + 1;
        bound = bind(listener, reinterpret_cast<sockaddr *>(&place),
                     static_cast<socklen_t>(length)) == 0 &&
                listen(listener, 4) == 0;
        if (bound) serving = std::thread([this] { serve(); });
    }
    ~FakeBus() {
        stop = true;
        if (serving.joinable()) serving.join();
        for (const int peer : peers) close(peer);
        close(listener);
    }
    bool bound = false;

  private:
    void serve() {
        while (!stop) {
            pollfd watched[8]{{listener, POLLIN, 0}};
            nfds_t count = 1;
            for (const int peer : peers)
                if (count < 8) watched[count++] = {peer, POLLIN, 0};
            if (poll(watched, count, 50) <= 0) continue;
            if (watched[0].revents & POLLIN) {
                const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer >= 0 && plays == Plays::closes)
                    close(peer);
                else if (peer >= 0)
                    peers.push_back(peer);
            }
            for (nfds_t i = 1; i < count; ++i)
                if (watched[i].revents & POLLIN) answer(watched[i].fd);
        }
    }

    // Only whole lines of the authentication are answered, each once.
    void answer(int peer) {
        char buffer[512];
        const ssize_t n = read(peer, buffer, sizeof buffer);
        if (n <= 0 || plays == Plays::silent) return;
        const std::string got(buffer, static_cast<std::size_t>(n));
        if (got.find("AUTH") == std::string::npos) return;
        const std::string reply = plays == Plays::rejects
                                      ? "REJECTED EXTERNAL\r\n"
                                      : "OK 0123456789abcdef0123456789abcdef\r\n";
        [[maybe_unused]] const ssize_t sent = write(peer, reply.data(), reply.size());
    }

    Plays plays;
    int listener = -1;
    std::vector<int> peers;
    std::atomic<bool> stop{false};
    std::thread serving;
};

// A real session bus on a socket of the test's own. Spawned, not forked:
// ThreadSanitizer refuses a fork of a process with threads.
class LiveBus {
  public:
    explicit LiveBus(const QString &path) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        const std::string address = "--address=unix:path=" + path.toStdString();
        const std::string printTo = "--print-address=" + std::to_string(ends[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The writing end, without its close-on-exec flag, at its own number.
        posix_spawn_file_actions_adddup2(&actions, ends[1], ends[1]);
        const char *argv[] = {"dbus-daemon",   "--session",     "--nofork", "--nopidfile",
                              address.c_str(), printTo.c_str(), nullptr};
        running = posix_spawnp(&daemon, "dbus-daemon", &actions, nullptr,
                               const_cast<char *const *>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        char line[256] = {};
        // The daemon prints its address once it listens.
        running = running && read(ends[0], line, sizeof line - 1) > 0 &&
                  std::strncmp(line, "unix:", 5) == 0;
        close(ends[0]);
    }
    ~LiveBus() {
        if (daemon <= 0) return;
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
    }
    bool running = false;

  private:
    pid_t daemon = -1;
};

const char *verdictName(BusVerdict verdict) {
    switch (verdict) {
        case BusVerdict::answered:
            return "answered";
        case BusVerdict::refused:
            return "refused";
        case BusVerdict::silent:
            return "silent";
    }
    return "?";
}

QString judged(const std::string &address) {
    return QString::fromLatin1(verdictName(judgeBus(address, judgeLimit)));
}

// Sets or unsets an environment variable for one test, as it was after.
class EnvironmentSetting {
  public:
    EnvironmentSetting(const char *variable, const char *value) : name(variable) {
        if (const char *was = std::getenv(name)) before = std::make_unique<std::string>(was);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvironmentSetting() {
        if (before)
            setenv(name, before->c_str(), 1);
        else
            unsetenv(name);
    }

  private:
    const char *name;
    std::unique_ptr<std::string> before;
};

// Nothing listens on port 1 of the loopback: libdbus's connect is refused.
const char *const deadTcp = "tcp:host=127.0.0.1,port=1";

}  // namespace

class SessionBusTest : public QObject {
    Q_OBJECT

  private slots:
    void judgesEachWayOfFailing_data();
    void judgesEachWayOfFailing();
    void aLiveBusAnswers_data();
    void aLiveBusAnswers();
    void whatCannotBeOpenedIsRefused_data();
    void whatCannotBeOpenedIsRefused();
    void aFullListenQueueIsSilent();
    void theDefaultAddressIsLibdbussOwn();
    void aSilentBusIsLeftOutWithAccessibility();
};

void SessionBusTest::judgesEachWayOfFailing_data() {
    QTest::addColumn<int>("plays");
    QTest::addColumn<bool>("abstract");
    // The address, with {bus} for the bus's socket and {missing} for a path
    // with no socket.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("verdict");
    const auto row = [](const char *name, Plays plays, bool abstract, const QString &address,
                        const char *verdict) {
        QTest::newRow(name) << int(plays) << abstract << address << QString::fromLatin1(verdict);
    };
    const QString unixPath = QStringLiteral("unix:path={bus}");
    row("never answers", Plays::silent, false, unixPath, "silent");
    row("answers the authentication only", Plays::authOnly, false, unixPath, "silent");
    row("refuses the authentication", Plays::rejects, false, unixPath, "refused");
    row("closes at once", Plays::closes, false, unixPath, "refused");
    row("abstract socket that never answers", Plays::silent, true,
        QStringLiteral("unix:abstract={bus}"), "silent");
    row("after an entry that cannot connect", Plays::silent, false,
        QStringLiteral("unix:path={missing};unix:path={bus}"), "silent");
    row("after a tcp entry that cannot connect", Plays::silent, false,
        QString::fromLatin1(deadTcp) + QStringLiteral(";unix:path={bus}"), "silent");
}

void SessionBusTest::judgesEachWayOfFailing() {
    QFETCH(int, plays);
    QFETCH(bool, abstract);
    QFETCH(QString, address);
    QFETCH(QString, verdict);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const std::string where = (folder.path() + "/bus").toStdString();
    FakeBus bus(where, abstract, Plays(plays));
    QVERIFY(bus.bound);
    // An escaped byte in the value, as libdbus writes a '-' it need not.
    std::string escaped = where;
    if (const auto dash = escaped.find('-'); dash != std::string::npos)
        escaped.replace(dash, 1, "%2d");
    const QString full = QString(address)
                             .replace(QStringLiteral("{bus}"), QString::fromStdString(escaped))
                             .replace(QStringLiteral("{missing}"), folder.path() + "/no-bus-here");
    QCOMPARE(judged(full.toStdString()), verdict);
}

void SessionBusTest::aLiveBusAnswers_data() {
    QTest::addColumn<QString>("address");
    QTest::newRow("alone") << QStringLiteral("unix:path={bus}");
    QTest::newRow("behind a missing socket")
        << QStringLiteral("unix:path={missing};unix:path={bus}");
    QTest::newRow("behind a dead tcp entry")
        << QString::fromLatin1(deadTcp) + QStringLiteral(";unix:path={bus}");
}

void SessionBusTest::aLiveBusAnswers() {
    QFETCH(QString, address);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.path() + "/bus";
    const LiveBus bus(path);
    QVERIFY2(bus.running, "dbus-daemon did not start");
    // A live daemon answers at once; the judge still gets the program's limit.
    const QString full = QString(address)
                             .replace(QStringLiteral("{bus}"), path)
                             .replace(QStringLiteral("{missing}"), folder.path() + "/no-bus-here");
    QCOMPARE(QString::fromLatin1(verdictName(judgeBus(full.toStdString(), 1000ms))),
             QStringLiteral("answered"));
}

void SessionBusTest::whatCannotBeOpenedIsRefused_data() {
    QTest::addColumn<QString>("address");
    QTest::newRow("empty") << QString();
    QTest::newRow("no socket at the path") << QStringLiteral("unix:path=/nonexistent/bus");
    QTest::newRow("a path under a file") << QStringLiteral("unix:path=/dev/null/bus");
    QTest::newRow("tcp, nothing listening") << QString::fromLatin1(deadTcp);
    QTest::newRow("a listen-only entry") << QStringLiteral("unix:tmpdir=/tmp");
    QTest::newRow("disabled") << QStringLiteral("disabled:");
    QTest::newRow("no kind") << QStringLiteral("nonsense");
    QTest::newRow("missing socket, then tcp")
        << QStringLiteral("unix:path=/nonexistent/bus;") + QString::fromLatin1(deadTcp);
}

void SessionBusTest::whatCannotBeOpenedIsRefused() {
    QFETCH(QString, address);
    QCOMPARE(judged(address.toStdString()), QStringLiteral("refused"));
}

// A listener that never accepts, its queue full: libdbus's blocking
// connect waits for it, and the judge's thread is left waiting.
void SessionBusTest::aFullListenQueueIsSilent() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const std::string path = (folder.path() + "/bus").toStdString();
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un place{};
    place.sun_family = AF_UNIX;
    std::memcpy(place.sun_path, path.data(), path.size());
    QCOMPARE(bind(listener, reinterpret_cast<sockaddr *>(&place), sizeof place), 0);
    QCOMPARE(listen(listener, 0), 0);
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        waiting.push_back(client);
        if (::connect(client, reinterpret_cast<sockaddr *>(&place), sizeof place) != 0) break;
    }
    QCOMPARE(errno, EAGAIN);
    QCOMPARE(judged("unix:path=" + path), QStringLiteral("silent"));
    // The listener stays open: the judge's thread is still in its connect.
    for (const int fd : waiting) close(fd);
}

// Unset, the address is libdbus's fallback: the runtime folder's bus where
// it is a socket, else autolaunch. A silent socket there is judged silent.
void SessionBusTest::theDefaultAddressIsLibdbussOwn() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const EnvironmentSetting unset("DBUS_SESSION_BUS_ADDRESS", nullptr);
    const EnvironmentSetting runtime("XDG_RUNTIME_DIR", folder.path().toLocal8Bit().constData());
    QCOMPARE(QString::fromStdString(sessionBusAddress()), QStringLiteral("autolaunch:"));
    {
        const std::string where = (folder.path() + "/bus").toStdString();
        FakeBus bus(where, false, Plays::silent);
        QVERIFY(bus.bound);
        const std::string address = sessionBusAddress();
        QVERIFY(address.rfind("unix:path=", 0) == 0);
        QCOMPARE(judged(address), QStringLiteral("silent"));
    }
    {
        const EnvironmentSetting empty("DBUS_SESSION_BUS_ADDRESS", "");
        QCOMPARE(QString::fromStdString(sessionBusAddress()), QString());
    }
}

// The start-up's own call: a silent bus leaves the toolkit with "disabled:"
// and accessibility off, whatever asked for it; a live one leaves both.
void SessionBusTest::aSilentBusIsLeftOutWithAccessibility() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString silentPath = folder.path() + "/silent";
    const QString livePath = folder.path() + "/live";
    const LiveBus live(livePath);
    QVERIFY2(live.running, "dbus-daemon did not start");
    FakeBus silent(silentPath.toStdString(), false, Plays::silent);
    QVERIFY(silent.bound);
    struct Case {
        QString address;
        const char *addressAfter;  // nullptr: as it was
        bool accessibilityAfter;
    };
    for (const Case &c : {Case{QStringLiteral("unix:path=") + livePath, nullptr, true},
                          Case{QStringLiteral("unix:path=") + silentPath, "disabled:", false}}) {
        const QByteArray address = c.address.toLocal8Bit();
        const EnvironmentSetting bus("DBUS_SESSION_BUS_ADDRESS", address.constData());
        const EnvironmentSetting accessibility("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        leaveOutASilentSessionBus();
        QCOMPARE(QByteArray(std::getenv("DBUS_SESSION_BUS_ADDRESS")),
                 c.addressAfter ? QByteArray(c.addressAfter) : address);
        QCOMPARE(std::getenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON") != nullptr, c.accessibilityAfter);
    }
}

QTEST_GUILESS_MAIN(SessionBusTest)
#include "session_bus_test.moc"
