// The end's deadline: fixed by the first request, whichever thread makes
// it and however many follow; the work stopped once.
#include "ending/end_request.h"

#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Each test hands countStop to an EndRequest of its own, then compares the time points request()
// returns and the number of stops; init() zeroes that shared counter before each test.
std::atomic<int> stops{0};
void countStop() { ++stops; }

}  // namespace

class EndRequestTest : public QObject {
    Q_OBJECT

  private slots:
    void init() { stops = 0; }

    void theFirstRequestFixesTheDeadline() {
        EndRequest end(2000ms, countStop);
        const auto before = Clock::now();
        const auto deadline = end.request();
        const auto after = Clock::now();
        // Bracketed by two clock readings, so a slow machine cannot fail it.
        QVERIFY(deadline >= before + 2000ms && deadline <= after + 2000ms);
        // A deadline counted afresh would now lie at least 50 ms later.
        std::this_thread::sleep_for(50ms);
        QVERIFY(end.request() == deadline);
        QCOMPARE(stops.load(), 1);
    }

    void requestsFromManyThreadsShareOneDeadline() {
        EndRequest end(2000ms, countStop);
        // Sized before the threads start: each writes through a reference to its own element,
        // which growth would invalidate.
        std::vector<Clock::time_point> got(8);
        std::vector<std::thread> threads;
        for (auto &deadline : got)
            threads.emplace_back([&end, &deadline] { deadline = end.request(); });
        // The joins order every write before the reads below.
        for (std::thread &thread : threads) thread.join();
        for (const auto &deadline : got) QVERIFY(deadline == got.front());
        QCOMPARE(stops.load(), 1);
    }
};

QTEST_GUILESS_MAIN(EndRequestTest)
#include "end_request_test.moc"
