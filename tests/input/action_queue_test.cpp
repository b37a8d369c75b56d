// The action queue: input held while an action runs, delivered in order
// afterwards, each held press running its own action; closing never waits.
#include "input/action_queue.h"

#include <pthread.h>
#include <time.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The test decides when an action may end.
std::mutex gate;
std::mutex logged;
std::vector<QString> actionLog;

void record(const char *name) {
    std::lock_guard lock(logged);
    actionLog.emplace_back(QString::fromLatin1(name));
}
void blockingAction() {
    record("blocking");
    std::lock_guard wait(gate);
}
// The processor clock of the thread the last quick action ran on.
std::atomic<clockid_t> actionClock;
void quickAction() {
    clockid_t clock;
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) actionClock = clock;
    record("quick");
}
void thirdAction() { record("third"); }
void pausingBrieflyAction() {
    record("pausing");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Where the last quick action ran.
std::atomic<std::thread::id> quickThread;
void quickActionNotingThread() {
    quickThread = std::this_thread::get_id();
    record("quick");
}

// The queue's rows; the signals must hand back these very rows.
const QueuedAction blocking{blockingAction};
const QueuedAction quick{quickAction};
const QueuedAction third{thirdAction};
const QueuedAction pausingBriefly{pausingBrieflyAction};
const QueuedAction quickNotingThread{quickActionNotingThread};

std::chrono::nanoseconds onItsProcessor(clockid_t clock) {
    timespec spent{};
    clock_gettime(clock, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

std::vector<QString> logSoFar() {
    std::lock_guard lock(logged);
    return actionLog;
}

// Counts the paints a widget gets, calling `onPaint` at each.
class PaintCount : public QObject {
  public:
    explicit PaintCount(QWidget *widget, std::function<void()> onPaint = {})
        : onPaint_(std::move(onPaint)) {
        widget->installEventFilter(this);
    }
    int paints = 0;

  protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() != QEvent::Paint) return false;
        ++paints;
        if (onPaint_) onPaint_();
        return false;
    }

  private:
    std::function<void()> onPaint_;
};

}  // namespace

class ActionQueueTest : public QObject {
    Q_OBJECT

  private:
    ActionQueue *queue_ = nullptr;
    QWidget *window_ = nullptr;
    QPushButton *blocking_ = nullptr;
    QPushButton *quick_ = nullptr;
    QPushButton *third_ = nullptr;
    QLineEdit *field_ = nullptr;

    // A queue whose thread starts fail with `error` while `refuse` is set.
    std::unique_ptr<ActionQueue> queueRefusingWhile(const std::atomic<bool> &refuse, int error,
                                                    std::chrono::milliseconds giveUpAfter,
                                                    std::atomic<int> &attempts) {
        ThreadSource source;
        source.start = [&refuse, error, &attempts](std::function<void()> &task) {
            ++attempts;
            if (refuse) return std::error_code(error, std::generic_category());
            return startDetachedThread(task);
        };
        source.retryEvery = std::chrono::milliseconds(10);
        source.giveUpAfter = giveUpAfter;
        return std::make_unique<ActionQueue>(source);
    }
    void pressAccessibly(QWidget *button) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
        QVERIFY(accessible && accessible->actionInterface());
        accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // Its click comes from the button's own timer, when it comes up.
        QTRY_VERIFY(!static_cast<QAbstractButton *>(button)->isDown());
    }

    QWindow *handle() const { return window_->windowHandle(); }
    QPoint centreOf(QWidget *widget) const {
        return widget->mapTo(window_, widget->rect().center());
    }
    void click(QWidget *widget) {
        QTest::mouseClick(handle(), Qt::LeftButton, {}, centreOf(widget));
    }
    void startBlocking() {
        gate.lock();
        click(blocking_);
        QTRY_VERIFY(!logSoFar().empty() && logSoFar().back() == "blocking");
        QVERIFY(queue_->isBusy());
    }
    void finishBlocking() {
        gate.unlock();
        QTRY_VERIFY(!queue_->isBusy());
    }

  private slots:
    void initTestCase() {
        queue_ = new ActionQueue;
        window_ = new QWidget;
        auto *layout = new QVBoxLayout(window_);
        blocking_ = new QPushButton("blocking");
        quick_ = new QPushButton("quick");
        third_ = new QPushButton("third");
        field_ = new QLineEdit;
        for (QWidget *widget : {static_cast<QWidget *>(blocking_), static_cast<QWidget *>(quick_),
                                static_cast<QWidget *>(third_), static_cast<QWidget *>(field_)})
            layout->addWidget(widget);
        connect(blocking_, &QPushButton::clicked, this, [this] { queue_->run(&blocking); });
        connect(quick_, &QPushButton::clicked, this, [this] { queue_->run(&quick); });
        connect(third_, &QPushButton::clicked, this, [this] { queue_->run(&third); });
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_));
    }

    void init() {
        std::lock_guard lock(logged);
        actionLog.clear();
        field_->clear();
    }

    void heldPressesRunInOrder() {
        startBlocking();
        for (int i = 0; i < 3; ++i) {
            click(quick_);
            click(blocking_);
        }
        QTest::qWait(50);
        QCOMPARE(logSoFar().size(), std::size_t(1));  // nothing ran meanwhile
        finishBlocking();
        QCOMPARE(logSoFar(), (std::vector<QString>{"blocking", "quick", "blocking", "quick",
                                                   "blocking", "quick", "blocking"}));
    }

    // Typing and a double click held behind a press land after its action.
    void heldTypingAndDoubleClick() {
        startBlocking();
        click(quick_);
        click(field_);
        for (const char c : QByteArray("one two")) QTest::keyClick(handle(), c);
        QTest::mouseDClick(handle(), Qt::LeftButton, {}, field_->mapTo(window_, QPoint(4, 4)));
        QTest::qWait(50);
        QCOMPARE(field_->text(), "");
        finishBlocking();
        QCOMPARE(logSoFar(), (std::vector<QString>{"blocking", "quick"}));
        QCOMPARE(field_->text(), "one two");
        QCOMPARE(field_->selectedText(), "one");  // the double click chose the first word
    }

    // A held press that opens a loop of its own (as a context menu does):
    // live input reaches that loop, and what is still held waits for it.
    void liveInputReachesALoopOpenedDuringReplay() {
        QPushButton opener("opener", window_);
        opener.setFocusPolicy(Qt::NoFocus);  // the typing goes to the field
        window_->layout()->addWidget(&opener);
        QTRY_VERIFY(opener.isVisible());
        bool typedIntoTheLoop = false;
        connect(&opener, &QPushButton::clicked, this, [&] {
            QEventLoop loop;
            connect(field_, &QLineEdit::textChanged, &loop, [&] {
                typedIntoTheLoop = true;
                loop.quit();
            });
            QTimer::singleShot(50, this, [this] { QTest::keyClick(handle(), 'x'); });
            QTimer::singleShot(3000, &loop, &QEventLoop::quit);
            loop.exec();
        });
        startBlocking();
        field_->setFocus();
        click(&opener);
        click(quick_);
        finishBlocking();
        QVERIFY(typedIntoTheLoop);
        QCOMPARE(field_->text(), "x");
        QCOMPARE(logSoFar(), (std::vector<QString>{"blocking", "quick"}));
    }

    // Held clicks drain with their window drawn once a frame at most: a
    // loop that a held click opens is drawn within a frame, never left
    // frozen, and what changes afterwards is drawn.
    void heldClicksLeaveTheWindowDrawing() {
        QPushButton opener("opener", window_);
        window_->layout()->addWidget(&opener);
        QTRY_VERIFY(opener.isVisible());
        const PaintCount thirdPaints(third_);
        bool drawnInTheLoop = false;
        connect(&opener, &QPushButton::clicked, this, [&] {
            QEventLoop loop;
            const int before = thirdPaints.paints;
            third_->setText("changed in the loop");
            QTimer poll;
            connect(&poll, &QTimer::timeout, &loop, [&] {
                if (thirdPaints.paints == before) return;
                drawnInTheLoop = true;
                loop.quit();
            });
            poll.start(5);
            QTimer::singleShot(3000, &loop, &QEventLoop::quit);
            loop.exec();
        });
        startBlocking();
        for (int i = 0; i < 4; ++i) click(quick_);
        click(&opener);
        click(quick_);
        finishBlocking();
        QVERIFY(drawnInTheLoop);
        QCOMPARE(logSoFar().size(), std::size_t(6));
        for (QWidget *widget :
             {window_, static_cast<QWidget *>(quick_), static_cast<QWidget *>(&opener)})
            QVERIFY(widget->updatesEnabled());
        // What changes now is drawn.
        const PaintCount quickPaints(quick_);
        quick_->setText("quick!");
        QTRY_VERIFY(quickPaints.paints > 0);
        quick_->setText("quick");
        third_->setText("third");
    }

    // A long drain is drawn as it goes, once a frame at most, and only
    // where the clicks change it: a button they leave alone is not drawn.
    void aLongDrainIsDrawnAsItGoes() {
        QPushButton pausing("pausing", window_);
        window_->layout()->addWidget(&pausing);
        QTRY_VERIFY(pausing.isVisible());
        connect(&pausing, &QPushButton::clicked, this, [this] { queue_->run(&pausingBriefly); });
        constexpr int clicks = 100;
        startBlocking();
        for (int i = 0; i < clicks; ++i) click(&pausing);
        // Paints of the clicked button, each noted with how many of its
        // actions had run by then.
        std::vector<std::size_t> drawnAfter;
        PaintCount pausingPaints(&pausing, [&] { drawnAfter.push_back(logSoFar().size() - 1); });
        const PaintCount untouchedPaints(third_);
        // Waited for in an event loop: QTRY's polls sleep between turns.
        QSignalSpy idle(queue_, &ActionQueue::idle);
        QElapsedTimer draining;
        draining.start();
        gate.unlock();
        QVERIFY(idle.wait(60000));
        const qint64 drainedInMs = draining.elapsed();
        QCOMPARE(logSoFar().size(), std::size_t(clicks + 1));
        const auto midway = std::count_if(drawnAfter.begin(), drawnAfter.end(),
                                          [](std::size_t ran) { return ran < clicks * 9 / 10; });
        QVERIFY2(midway >= 2, qPrintable(QString::number(midway)));
        QVERIFY2(
            pausingPaints.paints <= drainedInMs / 15 + 3,
            qPrintable(
                QStringLiteral("%1 paints in %2 ms").arg(pausingPaints.paints).arg(drainedInMs)));
        QCOMPARE(untouchedPaints.paints, 0);
    }

    // A press from code during an action is kept, like window input.
    void pressFromCodeDuringAnAction() {
        QSignalSpy idle(queue_, &ActionQueue::idle);
        startBlocking();
        quick_->click();
        third_->click();
        QTest::qWait(50);
        QCOMPARE(logSoFar().size(), std::size_t(1));
        finishBlocking();
        QCOMPARE(logSoFar(), (std::vector<QString>{"blocking", "quick", "third"}));
        QCOMPARE(idle.size(), 1);  // busy until the last kept press had run
    }

    // Presses by every road, interleaved: window clicks and keys, a screen
    // reader's Press action, click() from code; they run in press order.
    void pressesOfEveryRoadKeepTheirOrder() {
        QSignalSpy busy(queue_, &ActionQueue::busyChanged);
        startBlocking();
        click(quick_);  // its replay gives it the focus, for the Space below
        QTest::keyClick(handle(), Qt::Key_Space);
        pressAccessibly(third_);
        click(blocking_);
        third_->click();
        pressAccessibly(blocking_);
        click(third_);
        QTest::qWait(50);
        QCOMPARE(logSoFar().size(), std::size_t(1));
        finishBlocking();
        QCOMPARE(logSoFar(), (std::vector<QString>{"blocking", "quick", "quick", "third",
                                                   "blocking", "third", "blocking", "third"}));
        QCOMPARE(busy.size(), 2);
        QCOMPARE(busy[0][0].toBool(), true);
        QCOMPARE(busy[1][0].toBool(), false);
        window_->setFocus();
    }

    // No thread for the action yet: the press waits, announced, while the
    // window is served; once threads can be had it runs, on its own thread,
    // and what was pressed meanwhile follows it.
    void pressWaitsForAThread() {
        // Once it has its thread the queue is never torn down, like the real
        // one; what its thread source reads lives as long.
        static std::atomic<bool> refuse{true};
        static std::atomic<int> attempts{0};
        ActionQueue *queue =
            queueRefusingWhile(refuse, EAGAIN, std::chrono::minutes(1), attempts).release();
        std::vector<ActionQueue::Action> stalled;
        connect(queue, &ActionQueue::stalled, this,
                [&stalled](ActionQueue::Action action) { stalled.push_back(action); });
        bool failed = false;
        connect(queue, &ActionQueue::failed, this, [&failed] { failed = true; });
        queue->run(&quickNotingThread);
        QVERIFY(stalled == std::vector<ActionQueue::Action>{&quickNotingThread});
        QVERIFY(queue->isBusy());

        bool timerFired = false;
        QTimer::singleShot(30, this, [&] { timerFired = true; });
        QTRY_VERIFY(timerFired);
        QTRY_VERIFY(attempts > 2);  // tried again, from the GUI thread's timer
        click(third_);              // held behind the waiting press
        QTest::qWait(50);
        QCOMPARE(logSoFar(), std::vector<QString>{});

        refuse = false;
        QTRY_VERIFY(!queue->isBusy());
        QTRY_VERIFY(!queue_->isBusy());
        QCOMPARE(logSoFar(), (std::vector<QString>{"quick", "third"}));
        QVERIFY(quickThread.load() != std::this_thread::get_id());
        QVERIFY(!failed);
        queue->disconnect(this);
    }

    void pressFailsWhenNoThreadCanBeHad_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("failure");
        QTest::newRow("no threads left")
            << EAGAIN << "pthread_create: resource temporarily unavailable";
        QTest::newRow("no memory") << ENOMEM << "pthread_create: cannot allocate memory";
    }
    void pressFailsWhenNoThreadCanBeHad() {
        QFETCH(int, error);
        QFETCH(QString, failure);
        const std::atomic<bool> refuse{true};
        std::atomic<int> attempts{0};
        const std::unique_ptr<ActionQueue> owned =  // it never gets a thread
            queueRefusingWhile(refuse, error, std::chrono::milliseconds(200), attempts);
        ActionQueue *queue = owned.get();
        std::vector<std::pair<ActionQueue::Action, QString>> failed;
        connect(queue, &ActionQueue::failed, this,
                [&failed](ActionQueue::Action action, const QString &text) {
                    record("failed");
                    failed.emplace_back(action, text);
                });
        queue->run(&quick);
        queue->run(&third);  // the next press gets its own tries
        click(quick_);
        QTRY_COMPARE(failed.size(), 2);
        QTRY_VERIFY(!queue->isBusy());
        QTRY_VERIFY(!queue_->isBusy());
        QVERIFY(failed[0].first == &quick);
        QVERIFY(failed[1].first == &third);
        QCOMPARE(failed[0].second, failure);
        QCOMPARE(failed[1].second, failure);
        // Each failed in its turn; the window's press ran after both.
        QCOMPARE(logSoFar(), (std::vector<QString>{"failed", "failed", "quick"}));
        QVERIFY(attempts > 4);
    }

    void idleIsAnnounced() {
        QSignalSpy idle(queue_, &ActionQueue::idle);
        click(quick_);
        QTRY_COMPARE(idle.size(), 1);
        QVERIFY(!queue_->isBusy());
    }

    // Held presses are awaited awake while they drain; once all is done
    // the action thread sleeps again.
    void theActionThreadSleepsOnceHeldPressesAreDone() {
        startBlocking();
        for (int i = 0; i < 5; ++i) click(quick_);
        finishBlocking();
        QCOMPARE(logSoFar().size(), std::size_t(6));
        const clockid_t clock = actionClock;
        const auto before = onItsProcessor(clock);
        QTest::qWait(300);
        const auto spent = onItsProcessor(clock) - before;
        QVERIFY2(spent < std::chrono::milliseconds(30),
                 qPrintable(QStringLiteral("%1 ms on a processor while idle")
                                .arg(std::chrono::duration<double, std::milli>(spent).count())));
    }

    // Closing is not input: it passes while an action waits.
    void closeIsNeverHeld() {
        startBlocking();
        QWidget other;
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        QVERIFY(other.windowHandle()->close());
        QVERIFY(!other.isVisible());
        finishBlocking();
    }

    void backgroundTasksRun() {
        std::atomic<int> done{0};
        std::atomic<int> failures{0};
        for (int i = 0; i < 20; ++i)
            runInBackground([&done] { ++done; }, [&failures](const std::string &) { ++failures; });
        QTRY_COMPARE(done.load(), 20);
        QCOMPARE(failures.load(), 0);
    }

    // A background task whose thread is refused is tried again on the
    // calling thread, and never run there; if no thread comes, its failure
    // route gets the reason.
    void backgroundTaskWaitsForAThread_data() {
        QTest::addColumn<int>("refusals");
        QTest::addColumn<bool>("runs");
        QTest::newRow("a thread comes") << 3 << true;
        QTest::newRow("none comes") << 1000000 << false;
    }
    void backgroundTaskWaitsForAThread() {
        QFETCH(int, refusals);
        QFETCH(bool, runs);
        const ThreadSource saved = backgroundThreads;
        std::atomic<int> attempts{0};
        backgroundThreads.start = [&attempts, refusals](std::function<void()> &task) {
            if (attempts++ < refusals)
                return std::make_error_code(std::errc::resource_unavailable_try_again);
            return startDetachedThread(task);
        };
        backgroundThreads.retryEvery = std::chrono::milliseconds(5);
        backgroundThreads.giveUpAfter = std::chrono::milliseconds(300);
        std::atomic<std::thread::id> ranOn;
        std::atomic<bool> ran{false};
        std::string failure;
        std::thread caller([&] {
            runInBackground(
                [&] {
                    ranOn = std::this_thread::get_id();
                    ran = true;
                },
                [&](const std::string &text) { failure = text; });
        });
        const std::thread::id callerId = caller.get_id();
        caller.join();
        backgroundThreads = saved;
        if (runs) {
            QTRY_VERIFY(ran);
            QVERIFY(ranOn.load() != callerId);
            QCOMPARE(attempts.load(), refusals + 1);
            QCOMPARE(failure, std::string());
        } else {
            QTest::qWait(20);
            QVERIFY(!ran);
            QCOMPARE(failure, std::string("pthread_create: resource temporarily unavailable"));
            QVERIFY(attempts > 1);
        }
    }

    // Once stopped, nothing more runs, wherever the press stood: already
    // handed to the action thread but not yet taken, held behind a running
    // action, or made after the stop. Last, and with queues of its own
    // never torn down: a stopped queue holds every window's input.
    void nothingRunsOnceStopped_data() {
        QTest::addColumn<QString>("where");
        for (const char *where : {"handed over", "held", "pressed after"})
            QTest::newRow(where) << QString::fromLatin1(where);
    }
    void nothingRunsOnceStopped() {
        QFETCH(QString, where);
        // The action thread starts only once the test opens this.
        static std::atomic<bool> opened;
        opened = where != "handed over";
        ThreadSource source;
        source.start = [](std::function<void()> &task) {
            std::function<void()> gated = [run = task] {
                while (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                run();
            };
            return startDetachedThread(gated);
        };
        // Their threads wait in them for good: kept, and reachable past the
        // static destructors, when the leak check runs.
        static auto *const kept = new std::vector<ActionQueue *>;
        auto *queue = kept->emplace_back(new ActionQueue(source));
        if (where == "handed over") {
            queue->run(&quick);
            queue->stop();
            opened = true;
        } else if (where == "held") {
            gate.lock();
            queue->run(&blocking);
            QTRY_VERIFY(!logSoFar().empty() && logSoFar().back() == "blocking");
            queue->run(&quick);
            queue->stop();
            gate.unlock();
        } else {
            queue->stop();
            queue->run(&quick);
        }
        // Long enough for a press that would run to have run many times over.
        QTest::qWait(300);
        const std::vector<QString> ran = logSoFar();
        QVERIFY(std::find(ran.begin(), ran.end(), "quick") == ran.end());
    }
};

QTEST_MAIN(ActionQueueTest)
#include "action_queue_test.moc"
