// The standard-output writer against pipes: what a reader gets, and that a
// reader who does not read holds up no caller.
#include "output/line_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QtTest>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Entry = std::vector<std::string>;

class Pipe {
  public:
    Pipe() {
        int ends[2];
        QVERIFY(pipe2(ends, O_CLOEXEC) == 0);
        read_ = ends[0];
        write_ = ends[1];
    }
    ~Pipe() {
        closeWrite();
        if (read_ >= 0) close(read_);
    }
    int writeEnd() const { return write_; }
    // Bytes in the pipe that nobody has read yet.
    int unread() const {
        int bytes = 0;
        ioctl(read_, FIONREAD, &bytes);
        return bytes;
    }
    void closeWrite() {
        if (write_ >= 0) close(write_);
        write_ = -1;
    }
    // Fills the pipe's buffer, so that the next write must wait for a reader.
    std::string fill() const {
        const int flags = fcntl(write_, F_GETFL);
        fcntl(write_, F_SETFL, flags | O_NONBLOCK);
        std::string filled;
        const std::string block(4096, 'f');
        ssize_t put;
        while ((put = write(write_, block.data(), block.size())) > 0)
            filled.append(block, 0, static_cast<std::size_t>(put));
        fcntl(write_, F_SETFL, flags);
        return filled;
    }
    // Reads on a thread of its own until end-of-file, `chunk` bytes at a
    // time with `pause` before each read.
    void startReading(std::size_t chunk = 65536,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
        reader_ = std::thread([this, chunk, pause] {
            std::vector<char> buffer(chunk);
            ssize_t got;
            do std::this_thread::sleep_for(pause);
            while ((got = ::read(read_, buffer.data(), chunk)) > 0 &&
                   (got_.append(buffer.data(), static_cast<std::size_t>(got)), true));
        });
    }
    // What was read, once the write end is closed.
    std::string received() {
        closeWrite();
        reader_.join();
        return got_;
    }

  private:
    int read_ = -1;
    int write_ = -1;
    std::thread reader_;
    std::string got_;
};

std::string asLines(const std::vector<Entry> &entries) {
    std::string all;
    for (const Entry &entry : entries)
        for (const std::string &line : entry) all += line + '\n';
    return all;
}

const std::string longLine = std::string(1 << 20, 'x') + "end";

}  // namespace

class LineWriterTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { signal(SIGPIPE, SIG_IGN); }

    // In order and whole, lines longer than the pipe's buffer included.
    void linesArriveInOrderAndWhole() {
        const std::vector<Entry> entries = {
            {"exit status 1", "first error\n"},
            {"", ""},
            {longLine, "after the long one"},
            {std::string("nul\0inside", 10)},
        };
        Pipe pipe;
        pipe.startReading();
        {
            LineWriter writer(pipe.writeEnd());
            for (const Entry &entry : entries) QVERIFY(writer.print(entry));
        }
        QCOMPARE(pipe.received(), asLines(entries));
    }

    // A full pipe holds up the writer's thread only; once read, everything
    // comes out whole behind what was already in the pipe.
    void printDoesNotWaitForTheReader() {
        const std::vector<Entry> entries = {{"exit status 1", longLine}, {"second", "press"}};
        Pipe pipe;
        const std::string filled = pipe.fill();
        LineWriter writer(pipe.writeEnd());
        // Were print() to wait for the stream, this would never return.
        for (const Entry &entry : entries) QVERIFY(writer.print(entry));
        pipe.startReading();
        writer.drain();
        QCOMPARE(pipe.received(), filled + asLines(entries));
    }

    // At the end: a reader who reads slowly, in small pieces with pauses,
    // gets everything before a distant deadline; one who does not read
    // leaves the caller free at a near one, and the writer goes on should
    // he read.
    void finishWaitsUntilItsDeadline_data() {
        QTest::addColumn<bool>("reads");
        QTest::newRow("a slow reader") << true;
        QTest::newRow("no reader") << false;
    }
    void finishWaitsUntilItsDeadline() {
        QFETCH(bool, reads);
        const Entry entry = {"exit status 1", std::string(1 << 20, 's')};
        Pipe pipe;
        const std::string filled = pipe.fill();
        LineWriter writer(pipe.writeEnd());
        QVERIFY(writer.print(entry));
        if (reads) {
            pipe.startReading(4096, std::chrono::milliseconds(10));
            QVERIFY(writer.finishBy(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
        } else {
            QVERIFY(
                !writer.finishBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
            pipe.startReading();
        }
        writer.drain();
        QCOMPARE(pipe.received(), filled + asLines({entry}));
    }

    // No thread to be had: the lines wait, none written on the calling
    // thread; the start is tried again at the next call, or at the end while
    // it waits, and then everything comes out in order.
    void linesWaitForAThread_data() {
        QTest::addColumn<bool>("byALaterCall");
        QTest::newRow("a later call") << true;
        QTest::newRow("the end") << false;
    }
    void linesWaitForAThread() {
        QFETCH(bool, byALaterCall);
        const Entry first = {"exit status 1", "first"};
        const Entry second = {"exit status 2", "second"};
        std::atomic<bool> refuse{true};
        std::atomic<int> attempts{0};
        Pipe pipe;
        LineWriter writer(
            pipe.writeEnd(), LineWriter::defaultQueueLimit, [&](std::function<void()> &task) {
                ++attempts;
                if (refuse) return std::make_error_code(std::errc::resource_unavailable_try_again);
                return startDetachedThread(task);
            });
        QVERIFY(writer.print(first));
        QCOMPARE(attempts.load(), 2);  // with the writer, and again at the call
        QTest::qWait(50);
        QCOMPARE(pipe.unread(), 0);  // nothing written here meanwhile
        if (byALaterCall) {
            refuse = false;
            QVERIFY(writer.print(second));
        } else {
            std::thread allow([&refuse] {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                refuse = false;
            });
            QVERIFY(writer.finishBy(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
            allow.join();
            QVERIFY(attempts > 3);  // tried again while the end waited
        }
        pipe.startReading();
        writer.drain();
        QCOMPARE(pipe.received(), asLines(byALaterCall ? std::vector<Entry>{first, second}
                                                       : std::vector<Entry>{first}));
    }

    // The end waits no longer than its deadline, whatever the reader does.
    void theEndKeepsItsDeadline() {
        Pipe pipe;
        const std::string filled = pipe.fill();
        LineWriter writer(pipe.writeEnd());
        const Entry entry = {"exit status 1", std::string(1 << 20, 'd')};
        QVERIFY(writer.print(entry));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        QVERIFY(!writer.finishBy(deadline));
        QVERIFY(std::chrono::steady_clock::now() >= deadline);
        // The writer goes on should the reader come after all.
        pipe.startReading();
        writer.drain();
        QCOMPARE(pipe.received(), filled + asLines({entry}));
    }

    // Past the limit a call is refused whole, and later calls that fit are
    // taken again: what comes out is an unbroken run of whole calls.
    void overTheLimitIsRefusedWhole() {
        const Entry first = {std::string(600, 'a')};
        const Entry second = {std::string(150, 'b'), std::string(150, 'c')};
        const Entry refused = {std::string(200, 'r')};
        const Entry later = {"later"};
        Pipe pipe;
        const std::string filled = pipe.fill();
        LineWriter writer(pipe.writeEnd(), 1000);
        QVERIFY(writer.print(first));
        QVERIFY(writer.print(second));
        QVERIFY(!writer.print(refused));
        pipe.startReading();
        writer.drain();
        QVERIFY(writer.print(later));
        writer.drain();
        QCOMPARE(pipe.received(), filled + asLines({first, second, later}));
    }

    // One call larger than the limit is taken while nothing waits.
    void aLongCallIsTakenWhenNothingWaits() {
        const Entry huge = {longLine};
        Pipe pipe;
        pipe.startReading();
        {
            LineWriter writer(pipe.writeEnd(), 1000);
            QVERIFY(writer.print(huge));
        }
        QCOMPARE(pipe.received(), asLines({huge}));
    }

    // A stream someone made non-blocking answers EAGAIN when full: the
    // writer waits for room rather than dropping the line.
    void nonBlockingStreamGetsEverything() {
        const Entry entry = {"exit status 1", std::string(200000, 'n')};
        Pipe pipe;
        const std::string filled = pipe.fill();
        fcntl(pipe.writeEnd(), F_SETFL, fcntl(pipe.writeEnd(), F_GETFL) | O_NONBLOCK);
        LineWriter writer(pipe.writeEnd());
        QVERIFY(writer.print(entry));
        pipe.startReading();
        writer.drain();
        QCOMPARE(pipe.received(), filled + asLines({entry}));
    }
};

QTEST_GUILESS_MAIN(LineWriterTest)
#include "line_writer_test.moc"
