// Every action with one allocation of the action thread failing, the first,
// then the second, and so on until the action gets through without reaching
// it: the program never ends, the next press is taken, and what the window
// shows is the action's own outcome or its failure for want of memory.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cstdlib>
#include <new>

#include "actions.h"
#include "input/action_queue.h"
#include "output/line_writer.h"
#include "process/process.h"
#include "window.h"
#include "window/whole_text_edit.h"

namespace {

// Armed for one thread: its allocations are counted, and the one numbered
// `failAt` throws.
std::atomic<bool> armed{false};
std::atomic<pthread_t> failingThread{};
std::atomic<long> counted{0};
std::atomic<long> failAt{0};
// Memory gone for good: every allocation from the failAt-th on fails.
std::atomic<bool> failOnwards{false};

bool allocationFails() noexcept {
    if (!armed.load() || !pthread_equal(pthread_self(), failingThread.load())) return false;
    const long n = ++counted;
    return n == failAt.load() || (failOnwards.load() && n > failAt.load());
}

void noteThread() { failingThread = pthread_self(); }
// A row of the program's own kind: the window takes whatever the queue
// hands back for one.
const PanelAction threadProbe{{noteThread}, nullptr, "", "", ""};

}  // namespace

void *operator new(std::size_t size) {
    if (allocationFails()) throw std::bad_alloc();
    if (void *block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms too, so that every form of delete below frees what
// came from malloc (Qt parses JSON with them).
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    if (allocationFails()) return nullptr;
    return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }

namespace {

const QString outOfMemory = "cannot allocate memory";

QPushButton *buttonNamed(const QString &caption) {
    for (QPushButton *button : {btnstart, btnstop, btnquit, btnreopen, btnreload, btnkill})
        if (button->text() == caption) return button;
    return nullptr;
}

}  // namespace

class PanelMemoryTest : public QObject {
    Q_OBJECT

  private:
    QWidget *window_ = nullptr;
    QTemporaryDir dir_;

    QString path(const QString &name) const { return dir_.filePath(name); }

    void writeStub(const QString &name, const QByteArray &body) {
        QFile file(path("bin/" + name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho \"${0##*/} $*\" >> '" + path("log").toUtf8() +
                   "'\nPATH=/usr/bin:/bin\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    int runs() const {
        QFile file(path("log"));
        if (!file.open(QIODevice::ReadOnly)) return 0;
        return static_cast<int>(file.readAll().count('\n'));
    }
    // Polled closely: a row takes as many presses as its action allocates.
    bool waitIdle() {
        QElapsedTimer waited;
        waited.start();
        while (actionQueue->isBusy()) {
            if (waited.elapsed() > 20000) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        QCoreApplication::processEvents();
        return true;
    }

  private slots:
    void initTestCase() {
        proc::prepare_signals();
        QVERIFY(dir_.isValid());
        QVERIFY(QDir().mkpath(path("bin")));
        qputenv("PATH", path("bin").toUtf8());
        // The writer's thread is had at start, as the program has it.
        standardOutput();
        labels();
        chargeButtons();
        prepareActions();
        window_ = buildWindow();
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_));
        actionQueue->run(&threadProbe);
        QVERIFY(waitIdle());
    }

    void eachAllocationFailing_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("stub");
        QTest::addColumn<QString>("lastAction");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("failurePrefix");
        const QByteArray fails = "echo 'Job failed.' >&2; exit 3";
        QTest::newRow("Start") << "Start" << QByteArray("exit 0") << "Last Action: start Server"
                               << "server is running\ncommand executed:\nsystemctl start nginx"
                               << "";
        QTest::newRow("Stop") << "Stop" << QByteArray("exit 0") << "Last Action: stop Server"
                              << "stopping server plese whait this take 2 seconds or more.\n"
                                 "check in your browser if server has stopped,\n"
                                 "if this server cant stop you may kill the nginx service\n"
                                 "command executed:\nsystemctl stop nginx"
                              << "";
        QTest::newRow("Stop fails") << "Stop" << fails << "Last Action: stop Server"
                                    << "exit status 3"
                                    << "";
        QTest::newRow("Quit fails") << "Quit" << fails << "Last Action: quit Server"
                                    << "exit status 3"
                                    << "";
        QTest::newRow("ReOpen") << "ReOpen" << QByteArray("exit 0") << "Last Action: reopen Server"
                                << "server reopened \ncommand executed:\nsystemctl restart nginx"
                                << "";
        QTest::newRow("Reload") << "Reload" << QByteArray("exit 0") << "Last Action: reload Server"
                                << "server reloaded \ncommand executed:\nsystemctl reload nginx"
                                << "";
        QTest::newRow("Reload fails") << "Reload" << fails << "Last Action: reload Server"
                                      << "Job failed.\n"
                                      << "";
        QTest::newRow("KILL") << "KILL" << QByteArray("exit 0")
                              << "Last Action: kill nginx Services"
                              << " All nginx tasks Killed"
                              << "Error: ";
        QTest::newRow("KILL fails") << "KILL" << fails << "Last Action: kill nginx Services"
                                    << "Error: exit status 3"
                                    << "Error: ";
    }
    void eachAllocationFailing() {
        QFETCH(QString, button);
        QFETCH(QByteArray, stub);
        QFETCH(QString, lastAction);
        QFETCH(QString, outcome);
        QFETCH(QString, failurePrefix);
        writeStub("systemctl", stub);
        writeStub("sudo", stub);
        failOnwards = false;
        const QString failure = failurePrefix + outOfMemory;
        int failuresShown = 0;
        long n = 1;
        for (;; ++n) {
            QFile::remove(path("log"));
            lbl_msg->setText("order:");
            txtoutput->setWholeText("");
            counted = 0;
            failAt = n;
            armed = true;
            QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {},
                              buttonNamed(button)->mapTo(window_, QPoint(8, 8)));
            const bool ended = waitIdle();
            armed = false;
            QVERIFY2(ended, qPrintable(QString("allocation %1: the queue never ended").arg(n)));
            const QString shown = txtoutput->toPlainText();
            // The process facility may meet the failure itself, and words it
            // as a failure of the command; Reload shows its standard error,
            // none, for any failure.
            const bool facilityFailed =
                shown.startsWith(failurePrefix) && shown.endsWith(": " + outOfMemory);
            const bool reloadFailed = button == "Reload" && shown.isEmpty();
            QVERIFY2(shown == outcome || shown == failure || facilityFailed || reloadFailed,
                     qPrintable(QString("allocation %1: %2").arg(n).arg(shown)));
            QVERIFY2(lbl_msg->text() == lastAction || lbl_msg->text() == "order:",
                     qPrintable(QString("allocation %1: %2").arg(n).arg(lbl_msg->text())));
            // Start's command runs on from its task: seen through before the next.
            if (button == "Start" && shown == outcome) QTRY_COMPARE(runs(), 1);
            QVERIFY(runs() <= 1);
            if (shown == failure) ++failuresShown;
            if (counted < n) break;  // got through without reaching it
        }
        QVERIFY(failuresShown > 0);
        qInfo("%d of the action thread's allocations ended it with its failure", failuresShown);
    }

    // Start's task with memory gone from its n-th allocation on, for every
    // n it reaches: its failure (the command's, or the want of memory)
    // always replaces the success text, even where handing the failure over
    // runs out of memory too.
    void startsTaskOutOfMemory() {
        writeStub("systemctl", "exit 3");
        const ThreadSource given = backgroundThreads;
        std::atomic<bool> taskEnded{false};
        // The task's own thread is the one that fails.
        backgroundThreads.start = [&taskEnded](std::function<void()> &task) {
            std::function<void()> armedTask = [&taskEnded, run = task] {
                noteThread();
                armed = true;
                run();
                armed = false;
                taskEnded = true;
            };
            const std::error_code error = startDetachedThread(armedTask);
            return error;
        };
        const QString success = "server is running\ncommand executed:\nsystemctl start nginx";
        const QStringList failures = {"exit status 3", outOfMemory};
        int outOfMemoryShown = 0;
        for (long n = 1;; ++n) {
            QFile::remove(path("log"));
            txtoutput->setWholeText("");
            counted = 0;
            failAt = n;
            failOnwards = true;
            taskEnded = false;
            QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {},
                              btnstart->mapTo(window_, QPoint(8, 8)));
            QVERIFY(waitIdle());
            QTRY_VERIFY_WITH_TIMEOUT(taskEnded, 20000);
            QTRY_VERIFY2(txtoutput->toPlainText() != success,
                         qPrintable(QString("allocation %1: the success text stayed").arg(n)));
            const QString shown = txtoutput->toPlainText();
            const bool facilityFailed = shown.endsWith(": " + outOfMemory);
            QVERIFY2(failures.contains(shown) || facilityFailed,
                     qPrintable(QString("allocation %1: %2").arg(n).arg(shown)));
            if (shown == outOfMemory) ++outOfMemoryShown;
            if (counted < n) break;  // got through without reaching it
        }
        failOnwards = false;
        backgroundThreads = given;
        QVERIFY(outOfMemoryShown > 0);
        qInfo("%d of the task's allocations ended it with the want of memory", outOfMemoryShown);
    }
};

// Reload's lines go to the null device, the test's own log to what was
// standard output.
int main(int argc, char **argv) {
    const int log = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    QApplication application(argc, argv);
    PanelMemoryTest test;
    const QByteArray logTo = "/proc/self/fd/" + QByteArray::number(log) + ",txt";
    QStringList arguments = application.arguments();
    arguments << "-o" << QString::fromLatin1(logTo);
    return QTest::qExec(&test, arguments);
}
#include "panel_memory_test.moc"
