// Closed standard streams get the null device, each in its own direction;
// open ones are left as they are. Each case runs in a child of its own,
// whose descriptors it may close.
#include "startup/standard_streams.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtTest>
#include <climits>
#include <string>

namespace {

// What descriptor `fd` is: "/dev/null r", "/dev/null w", "closed", or the
// file it names.
std::string describe(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return "closed";
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) return "?";
    const int mode = flags & O_ACCMODE;
    return std::string(target) + (mode == O_RDONLY ? " r" : mode == O_WRONLY ? " w" : " rw");
}

// Closes the descriptors named in `closed` (digits), fills them, and
// reports how 0, 1 and 2 stand afterwards, one line each.
QStringList afterFilling(const QByteArray &closed) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {"pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        const int report = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
        for (const char digit : closed) close(digit - '0');
        fillClosedStandardStreams();
        std::string text;
        for (int fd = 0; fd <= 2; ++fd) text += describe(fd) + "\n";
        [[maybe_unused]] const ssize_t written = write(report, text.data(), text.size());
        _exit(0);
    }
    close(ends[1]);
    QByteArray text;
    char buffer[512];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    return QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

class StandardStreamsTest : public QObject {
    Q_OBJECT

  private slots:
    void fills_data() {
        QTest::addColumn<QByteArray>("closed");
        QTest::addColumn<QStringList>("after");
        const QString input = "/dev/null r", output = "/dev/null w";
        // The runner's own streams, as a closed one must not take their place.
        const QStringList open = afterFilling("");
        QTest::newRow("none closed") << QByteArray("") << open;
        QTest::newRow("input") << QByteArray("0") << QStringList{input, open[1], open[2]};
        QTest::newRow("output") << QByteArray("1") << QStringList{open[0], output, open[2]};
        QTest::newRow("error") << QByteArray("2") << QStringList{open[0], open[1], output};
        QTest::newRow("output and error")
            << QByteArray("12") << QStringList{open[0], output, output};
        QTest::newRow("all three") << QByteArray("012") << QStringList{input, output, output};
    }
    void fills() {
        QFETCH(QByteArray, closed);
        QFETCH(QStringList, after);
        QCOMPARE(afterFilling(closed), after);
    }
};

QTEST_APPLESS_MAIN(StandardStreamsTest)
#include "standard_streams_test.moc"
