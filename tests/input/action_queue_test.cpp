// The action queue: input held while an action runs, delivered in order
// afterwards, each held press running its own action; closing never waits.
#include "input/action_queue.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>
#include <atomic>
#include <mutex>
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
void quickAction() { record("quick"); }

std::vector<QString> logSoFar() {
    std::lock_guard lock(logged);
    return actionLog;
}

}  // namespace

class ActionQueueTest : public QObject {
    Q_OBJECT

  private:
    ActionQueue *queue_ = nullptr;
    QWidget *window_ = nullptr;
    QPushButton *blocking_ = nullptr;
    QPushButton *quick_ = nullptr;
    QLineEdit *field_ = nullptr;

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
        field_ = new QLineEdit;
        for (QWidget *widget : {static_cast<QWidget *>(blocking_), static_cast<QWidget *>(quick_),
                                static_cast<QWidget *>(field_)})
            layout->addWidget(widget);
        connect(blocking_, &QPushButton::clicked, this, [this] { queue_->run(blockingAction); });
        connect(quick_, &QPushButton::clicked, this, [this] { queue_->run(quickAction); });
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

    void idleIsAnnounced() {
        QSignalSpy idle(queue_, &ActionQueue::idle);
        click(quick_);
        QTRY_COMPARE(idle.size(), 1);
        QVERIFY(!queue_->isBusy());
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
        for (int i = 0; i < 20; ++i) runInBackground([&done] { ++done; });
        QTRY_COMPARE(done.load(), 20);
    }
};

QTEST_MAIN(ActionQueueTest)
#include "action_queue_test.moc"
