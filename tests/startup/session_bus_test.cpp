// The bus judge against fake buses on unix sockets, each answering in its
// own way (or not at all), and against address lists as libdbus reads them.
// A fake bus answers Hello only when it is the call libdbus would send, so
// a malformed Hello is judged silent rather than passing unseen.
#include "startup/session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

enum class Plays { silent, authOnly, full, rejects, closes };

constexpr auto judgeLimit = 300ms;

std::string hexOf(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Whether `message` is a complete Hello to the bus: little-endian method
// call, no body, its fields naming the bus's path, name and member.
bool isHello(const std::string &message) {
    if (message.size() < 16 || message[0] != 'l' || message[1] != 1 || message[3] != 1)
        return false;
    for (const char *part : {"/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello"})
        if (message.find(std::string(part) + '\0') == std::string::npos) return false;
    std::uint32_t body, fields;
    std::memcpy(&body, message.data() + 4, 4);
    std::memcpy(&fields, message.data() + 12, 4);
    return body == 0 && message.size() == ((16 + fields + 7) / 8) * 8;
}

// A bus on a unix socket (a file, or an abstract name) that takes one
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
        close(listener);
    }
    bool bound = false;
    std::atomic<bool> sawHello{false};

  private:
    // Reads what has come, waiting up to 50 ms; false once the peer is gone.
    bool take(int fd, std::string &received) {
        pollfd watched{fd, POLLIN, 0};
        if (poll(&watched, 1, 50) <= 0) return true;
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    void serve() {
        int peer = -1;
        while (!stop && peer < 0) {
            pollfd watched{listener, POLLIN, 0};
            if (poll(&watched, 1, 50) > 0) peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (peer < 0) return;
        if (plays == Plays::closes) {
            close(peer);
            return;
        }
        const std::string auth =
            std::string(1, '\0') + "AUTH EXTERNAL " + hexOf(std::to_string(geteuid())) + "\r\n";
        std::string received;
        bool authAnswered = false;
        while (!stop && take(peer, received)) {
            if (plays == Plays::silent) continue;
            if (!authAnswered && received == auth) {
                const std::string answer = plays == Plays::rejects
                                               ? "REJECTED EXTERNAL\r\n"
                                               : "OK 0123456789abcdef0123456789abcdef\r\n";
                [[maybe_unused]] const ssize_t sent = write(peer, answer.data(), answer.size());
                authAnswered = true;
                received.clear();
            } else if (authAnswered && plays == Plays::full &&
                       received.rfind("BEGIN\r\n", 0) == 0 && isHello(received.substr(7))) {
                sawHello = true;
                // The reply's fixed header is all the judge reads.
                const char reply[16] = {'l', 2, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
                [[maybe_unused]] const ssize_t sent = write(peer, reply, sizeof reply);
                received.clear();
            }
        }
        close(peer);
    }

    Plays plays;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread serving;
};

const char *verdictName(BusVerdict verdict) {
    switch (verdict) {
        case BusVerdict::answered:
            return "answered";
        case BusVerdict::silent:
            return "silent";
        case BusVerdict::unjudged:
            return "unjudged";
    }
    return "?";
}

}  // namespace

class SessionBusTest : public QObject {
    Q_OBJECT

  private slots:
    void judgesEachWayOfAnswering_data();
    void judgesEachWayOfAnswering();
    void addressesNotJudged_data();
    void addressesNotJudged();
    void aFullListenQueueIsSilent();
};

void SessionBusTest::judgesEachWayOfAnswering_data() {
    QTest::addColumn<int>("plays");
    QTest::addColumn<bool>("abstract");
    // The address, with %1 for the bus's socket and %2 for a path with no
    // socket.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("verdict");
    const auto row = [](const char *name, Plays plays, bool abstract, const char *address,
                        const char *verdict) {
        QTest::newRow(name) << int(plays) << abstract << QString::fromLatin1(address)
                            << QString::fromLatin1(verdict);
    };
    row("never answers", Plays::silent, false, "unix:path=%1", "silent");
    row("answers the authentication only", Plays::authOnly, false, "unix:path=%1", "silent");
    row("answers Hello", Plays::full, false, "unix:path=%1,guid=0123", "answered");
    row("refuses the authentication", Plays::rejects, false, "unix:path=%1", "answered");
    row("closes at once", Plays::closes, false, "unix:path=%1", "answered");
    row("abstract socket that answers", Plays::full, true, "unix:abstract=%1", "answered");
    row("abstract socket that never answers", Plays::silent, true, "unix:abstract=%1", "silent");
    row("after an entry that cannot connect", Plays::silent, false, "unix:path=%2;unix:path=%1",
        "silent");
    row("after a listen-only entry", Plays::full, false, "unix:tmpdir=/tmp;unix:path=%1",
        "answered");
}

void SessionBusTest::judgesEachWayOfAnswering() {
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
    const QString full =
        address.arg(QString::fromStdString(escaped), folder.path() + "/no-bus-here");

    const auto started = std::chrono::steady_clock::now();
    const BusVerdict judged = judgeBus(full.toStdString(), judgeLimit);
    const auto took = std::chrono::steady_clock::now() - started;
    QCOMPARE(QString::fromLatin1(verdictName(judged)), verdict);
    if (Plays(plays) == Plays::full) QVERIFY(bus.sawHello);
    // A hang would be many times the limit: this is no measure of speed.
    QVERIFY(took < judgeLimit + 10s);
}

void SessionBusTest::addressesNotJudged_data() {
    QTest::addColumn<QString>("address");
    QTest::newRow("unset") << QString();
    QTest::newRow("no socket at the path") << QStringLiteral("unix:path=/nonexistent/bus");
    QTest::newRow("a path under a file") << QStringLiteral("unix:path=/dev/null/bus");
    QTest::newRow("tcp") << QStringLiteral("tcp:host=127.0.0.1,port=1");
    QTest::newRow("autolaunch") << QStringLiteral("autolaunch:");
    QTest::newRow("disabled") << QStringLiteral("disabled:");
    QTest::newRow("no kind") << QStringLiteral("nonsense");
    QTest::newRow("missing socket, then tcp")
        << QStringLiteral("unix:path=/nonexistent/bus;tcp:host=127.0.0.1,port=1");
}

void SessionBusTest::addressesNotJudged() {
    QFETCH(QString, address);
    QCOMPARE(QString::fromLatin1(verdictName(judgeBus(address.toStdString(), judgeLimit))),
             QStringLiteral("unjudged"));
}

// A listener that never accepts, its queue full: libdbus's blocking
// connect would wait for it.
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
    QCOMPARE(QString::fromLatin1(verdictName(judgeBus("unix:path=" + path, judgeLimit))),
             QStringLiteral("silent"));
    for (const int fd : waiting) close(fd);
    close(listener);
}

QTEST_GUILESS_MAIN(SessionBusTest)
#include "session_bus_test.moc"
