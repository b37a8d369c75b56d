// The one thread starter: a detached thread on a 1 MiB stack, a refusal as a
// value with its own text, and the retry policy of the callers that wait.
#include "thread/start_thread.h"

#include <pthread.h>

#include <QtTest>
#include <atomic>
#include <cerrno>

// Starts real threads through startDetachedThread and checks what they report about themselves,
// then drives startRetrying with a ThreadSource whose start function refuses a set number of
// times. A detached thread cannot be joined, so the tasks report through atomics local to the
// test, which polls them. Success is an empty error_code and leaves the caller's task empty; after
// a refusal the task is still callable.
class StartThreadTest : public QObject {
    Q_OBJECT

  private slots:
    void startsDetachedOnASmallStack() {
        std::atomic<std::size_t> stack{0};
        std::atomic<int> detached{-1};
        std::function<void()> task = [&] {
            pthread_attr_t attributes;
            pthread_getattr_np(pthread_self(), &attributes);
            std::size_t size = 0;
            pthread_attr_getstacksize(&attributes, &size);
            int state = 0;
            pthread_attr_getdetachstate(&attributes, &state);
            pthread_attr_destroy(&attributes);
            detached = state == PTHREAD_CREATE_DETACHED;
            // Stored last: the test waits for a nonzero stack size, and by then detached is set
            // and the thread has made its last write to these locals.
            stack = size;
        };
        QVERIFY(!startDetachedThread(task));
        QVERIFY(!task);  // taken
        QTRY_VERIFY(stack.load() != 0);
        QCOMPARE(stack.load(), std::size_t(1024 * 1024));
        QCOMPARE(detached.load(), 1);
    }

    void refusalIsAValueWithItsText_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("EAGAIN") << EAGAIN << "pthread_create: resource temporarily unavailable";
        QTest::newRow("ENOMEM") << ENOMEM << "pthread_create: cannot allocate memory";
    }
    void refusalIsAValueWithItsText() {
        QFETCH(int, error);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(threadFailureText({error, std::generic_category()})), text);
    }

    // Tried again until a thread comes, or given up with the last reason;
    // the task stays the caller's when it never started.
    void retriesAsThePolicySays_data() {
        QTest::addColumn<int>("refusals");
        QTest::addColumn<bool>("starts");
        QTest::newRow("a thread comes") << 3 << true;
        // At one try every 5 ms for 200 ms, only about forty fit, so a million refusals outlast
        // the policy.
        QTest::newRow("none comes") << 1000000 << false;
    }
    void retriesAsThePolicySays() {
        QFETCH(int, refusals);
        QFETCH(bool, starts);
        std::atomic<int> attempts{0};
        ThreadSource source;
        source.start = [&](std::function<void()> &task) {
            // Counts refused and granted tries alike: with 3 refusals the first three fail and the
            // fourth starts the thread, leaving attempts at 4.
            if (attempts++ < refusals)
                return std::make_error_code(std::errc::resource_unavailable_try_again);
            return startDetachedThread(task);
        };
        source.retryEvery = std::chrono::milliseconds(5);
        source.giveUpAfter = std::chrono::milliseconds(200);
        std::atomic<bool> ran{false};
        std::function<void()> task = [&ran] { ran = true; };
        const std::error_code error = startRetrying(source, task);
        if (starts) {
            QVERIFY(!error);
            QTRY_VERIFY(ran);
            QCOMPARE(attempts.load(), refusals + 1);
        } else {
            QCOMPARE(error, std::make_error_code(std::errc::resource_unavailable_try_again));
            QVERIFY(bool(task));
            // Sleeps may overrun 5 ms, so the exact number of tries is not fixed; more than two
            // shows that it kept trying.
            QVERIFY(attempts > 2);
            QVERIFY(!ran);
        }
    }
};

QTEST_APPLESS_MAIN(StartThreadTest)
#include "start_thread_test.moc"
