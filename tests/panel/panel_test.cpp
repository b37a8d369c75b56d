// The control window and its actions, with stub systemctl and sudo on PATH.
// Input goes through the QWindow, the road the platform's input takes.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>

#include "actions.h"
#include "input/action_queue.h"
#include "output/line_writer.h"
#include "process/process.h"
#include "window.h"
#include "window/whole_text_edit.h"

namespace {

const QString startText = "server is running\ncommand executed:\nsystemctl start nginx";
const QString stopText =
    "stopping server plese whait this take 2 seconds or more.\n"
    "check in your browser if server has stopped,\n"
    "if this server cant stop you may kill the nginx service\n"
    "command executed:\n"
    "systemctl stop nginx";
const QString quitText =
    "Quitting server plese whait this take 2 seconds or more.\n"
    "check in your browser if server has stopped,\n"
    "  if this server cant stop you allways can kill the nginx service\n"
    "command executed:\n"
    "systemctl quit nginx";
const QString reopenText = "server reopened \ncommand executed:\nsystemctl restart nginx";
const QString reloadText = "server reloaded \ncommand executed:\nsystemctl reload nginx";
const QString killText = " All nginx tasks Killed";

// The offscreen platform says at every growth that it keeps no size hints;
// that is the platform's limit, not news, and it would mix into the
// captured standard output.
QtMessageHandler qtestHandler = nullptr;
void dropSizeHintNotice(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (!text.contains("propagateSizeHints")) qtestHandler(type, context, text);
}

// While set, no thread can be had for the panel's actions.
std::atomic<bool> refuseThreads{false};

ThreadSource refusableThreads() {
    ThreadSource source;
    source.start = [](std::function<void()> &task) {
        if (refuseThreads) return std::make_error_code(std::errc::resource_unavailable_try_again);
        return startDetachedThread(task);
    };
    source.retryEvery = std::chrono::milliseconds(20);
    source.giveUpAfter = std::chrono::milliseconds(300);
    return source;
}

QPushButton *buttonNamed(const QString &caption) {
    for (QPushButton *button : {btnstart, btnstop, btnquit, btnreopen, btnreload, btnkill})
        if (button->text() == caption) return button;
    return nullptr;
}

// Captures what the program writes on standard output while it lives.
class StandardOutput {
  public:
    StandardOutput() : file_(QDir::temp().filePath("panel-stdout-XXXXXX")) {
        file_.open();
        // Reload's lines go out from a writer thread: what is queued lands
        // where standard output pointed when it was printed.
        standardOutput().drain();
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(file_.handle(), STDOUT_FILENO);
    }
    ~StandardOutput() { restore(); }
    QByteArray text() {
        restore();
        file_.seek(0);
        return file_.readAll();
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        standardOutput().drain();
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    QTemporaryFile file_;
    int saved_ = -1;
};

}  // namespace

class PanelTest : public QObject {
    Q_OBJECT

  private:
    QWidget *window_ = nullptr;
    QTemporaryDir dir_;

    QString path(const QString &name) const { return dir_.filePath(name); }

    // A stub that logs its name and arguments, then runs `body`.
    void writeStub(const QString &name, const QByteArray &body) {
        QFile file(path("bin/" + name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho \"${0##*/} $*\" >> '" + path("log").toUtf8() +
                   "'\nPATH=/usr/bin:/bin\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void stubsExit(int status) {
        const QByteArray body = "exit " + QByteArray::number(status);
        writeStub("systemctl", body);
        writeStub("sudo", body);
    }
    QStringList log() const {
        QFile file(path("log"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QWindow *handle() const { return window_->windowHandle(); }
    QPoint centreOf(QWidget *widget) const {
        return widget->mapTo(window_, widget->rect().center());
    }
    void click(QWidget *widget) {
        QTest::mouseClick(handle(), Qt::LeftButton, {}, centreOf(widget));
    }
    void key(Qt::Key code, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(handle(), code, modifiers);
    }
    void type(const QString &text) {
        for (QChar c : text) QTest::keyClick(handle(), c.toLatin1());
    }
    void waitIdle() {
        QTRY_VERIFY_WITH_TIMEOUT(!actionQueue->isBusy(), 20000);
        QCoreApplication::processEvents();
    }
    // Ends the running stub, which waits for this file.
    void release() {
        QFile file(path("go"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QByteArray waitForGo() const {
        return "while [ ! -e '" + path("go").toUtf8() + "' ]; do sleep 0.02; done";
    }

  private slots:
    void initTestCase() {
        proc::prepare_signals();
        qtestHandler = qInstallMessageHandler(dropSizeHintNotice);
        QVERIFY(dir_.isValid());
        QVERIFY(QDir().mkpath(path("bin")));
        // Only the stubs: the machine's own systemctl must never be found.
        qputenv("PATH", path("bin").toUtf8());
        useDefaultLook(*qApp);
        labels();
        actionQueue = new ActionQueue(refusableThreads());
        chargeButtons();
        window_ = buildWindow();
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_));
    }

    void init() {
        QFile::remove(path("log"));
        QFile::remove(path("go"));
        stubsExit(0);
    }

    void cleanup() { waitIdle(); }

    // Runs first: nothing pressed yet.
    void opensAsAsked() {
        QCOMPARE(lbl_msg->text(), "order:");
        QCOMPARE(lbl_ver->text(), "version: 1.0 Alpha");
        QCOMPARE(txtoutput->toPlainText(),
                 "Bienvenido a esta GUI para Nginx \n creada por Quenlivo");
        QCOMPARE(window_->windowTitle(), "TOLMERAN - Quenlivo");
        QCOMPARE(QApplication::focusWidget(), window_);  // none of the widgets
        // Offscreen's theme is Qt's own, from the platform plugin: its font is
        // a fixed default, so the text is 13 pixels.
        QCOMPARE(QApplication::font().pixelSize(), 13);

        // Wider than asked, to hold the welcome text; as high as asked.
        QCOMPARE(window_->height(), 400);
        QVERIFY2(window_->width() > 400, qPrintable(QString::number(window_->width())));
        QCOMPARE(window_->width(), txtoutput->sizeHint().width() * 2 + 3 * 6);
        QCOMPARE(window_->minimumSize(), window_->size());
        QCOMPARE(window_->maximumSize(), window_->size());
    }

    void arrangement() {
        QWidget *left = btnstart->parentWidget();
        QWidget *right = txtoutput->parentWidget();
        QCOMPARE(left->width(), right->width());
        QCOMPARE(left->geometry().topLeft(), QPoint(6, 6));
        QCOMPARE(right->x(), left->geometry().right() + 1 + 6);
        QCOMPARE(right->geometry().right(), window_->width() - 1 - 6);
        QCOMPARE(right->height(), window_->height() - 12);
        QCOMPARE(txtoutput->geometry(), right->rect());
        QCOMPARE(txtoutput->horizontalScrollBar()->maximum(), 0);

        // The box order, natural heights, spacing 6, full width, spare room below.
        const QList<QWidget *> box = {btnstart,  btnstop, btnquit, btnreopen,
                                      btnreload, btnkill, lbl_msg, lbl_ver};
        int y = 0;
        for (QWidget *widget : box) {
            QCOMPARE(widget->y(), y);
            QCOMPARE(widget->height(), widget->sizeHint().height());
            QCOMPARE(widget->width(), left->width());
            y += widget->height() + 6;
        }
        QVERIFY(y < left->height());
    }

    // Runs before any action has had its thread. A press that cannot have
    // one is named at once; when none comes, the reason is its outcome.
    void pressWithoutAThread_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("lastAction");
        QTest::newRow("Start") << "Start"
                               << "Last Action: start Server";
        QTest::newRow("Stop") << "Stop"
                              << "Last Action: stop Server";
        QTest::newRow("Quit") << "Quit"
                              << "Last Action: quit Server";
        QTest::newRow("ReOpen") << "ReOpen"
                                << "Last Action: reopen Server";
        QTest::newRow("Reload") << "Reload"
                                << "Last Action: reload Server";
        QTest::newRow("KILL") << "KILL"
                              << "Last Action: kill nginx Services";
    }
    void pressWithoutAThread() {
        QFETCH(QString, button);
        QFETCH(QString, lastAction);
        refuseThreads = true;
        lbl_msg->setText("order:");
        txtoutput->setWholeText("");
        click(buttonNamed(button));
        QCOMPARE(lbl_msg->text(), lastAction);
        QVERIFY(actionQueue->isBusy());
        const QString failure = "pthread_create: resource temporarily unavailable";
        QTRY_COMPARE(txtoutput->toPlainText(), button == "KILL" ? "Error: " + failure : failure);
        waitIdle();
        QCOMPARE(log(), QStringList());
        refuseThreads = false;
    }

    void actions_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("lastAction");
        QTest::addColumn<QString>("output");
        const struct {
            const char *button, *command, *lastAction;
            QString success, failurePrefix;
        } rows[] = {
            {"Stop", "systemctl stop nginx", "Last Action: stop Server", stopText, ""},
            {"Quit", "systemctl quit nginx", "Last Action: quit Server", quitText, ""},
            {"ReOpen", "systemctl restart nginx", "Last Action: reopen Server", reopenText, ""},
            {"Reload", "systemctl reload nginx", "Last Action: reload Server", reloadText, ""},
            {"KILL", "sudo killall -KILL nginx", "Last Action: kill nginx Services", killText,
             "Error: "},
        };
        for (const auto &row : rows) {
            QTest::addRow("%s succeeds", row.button)
                << row.button << 0 << row.command << row.lastAction << row.success;
            // Reload shows standard error (empty here) rather than the text.
            const QString failure =
                QString(row.button) == "Reload" ? "" : row.failurePrefix + "exit status 3";
            QTest::addRow("%s fails", row.button)
                << row.button << 3 << row.command << row.lastAction << failure;
        }
    }
    void actions() {
        QFETCH(QString, button);
        QFETCH(int, status);
        QFETCH(QString, command);
        QFETCH(QString, lastAction);
        QFETCH(QString, output);
        stubsExit(status);
        StandardOutput out;
        click(buttonNamed(button));
        waitIdle();
        const QByteArray printed = out.text();
        QCOMPARE(printed, button == "Reload" && status ? "exit status 3\n\n" : "");
        QCOMPARE(log(), QStringList{command});
        QCOMPARE(lbl_msg->text(), lastAction);
        QCOMPARE(txtoutput->toPlainText(), output);
    }

    void notFound_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("output");
        const QString systemctl = R"(exec: "systemctl": executable file not found in $PATH)";
        QTest::newRow("Stop") << "Stop" << systemctl;
        QTest::newRow("Quit") << "Quit" << systemctl;
        QTest::newRow("ReOpen") << "ReOpen" << systemctl;
        QTest::newRow("Start") << "Start" << systemctl;
        QTest::newRow("Reload") << "Reload"
                                << "";
        QTest::newRow("KILL") << "KILL"
                              << R"(Error: exec: "sudo": executable file not found in $PATH)";
    }
    void notFound() {
        QFETCH(QString, button);
        QFETCH(QString, output);
        QFile::remove(path("bin/systemctl"));
        QFile::remove(path("bin/sudo"));
        StandardOutput out;
        click(buttonNamed(button));
        waitIdle();
        const QByteArray printed = out.text();
        QTRY_COMPARE(txtoutput->toPlainText(), output);
        if (button == "Reload")
            QCOMPARE(printed, "exec: \"systemctl\": executable file not found in $PATH\n\n");
        else
            QCOMPARE(printed, "");
    }

    void reloadFailurePrintsTwoLines() {
        writeStub("systemctl", "printf 'Job for nginx.service failed.\\n' >&2; exit 1");
        StandardOutput out;
        click(btnreload);
        waitIdle();
        QCOMPARE(out.text(), "exit status 1\nJob for nginx.service failed.\n\n");
        QCOMPARE(txtoutput->toPlainText(), "Job for nginx.service failed.\n");
        QCOMPARE(txtoutput->blockCount(), 2);  // the trailing line feed's empty line
    }

    void reloadSuccessDropsStandardError() {
        writeStub("systemctl", "echo 'warning: ignored' >&2; exit 0");
        StandardOutput out;
        click(btnreload);
        waitIdle();
        QCOMPARE(out.text(), "");
        QCOMPARE(txtoutput->toPlainText(), reloadText);
    }

    // Start shows its success at once; a failure replaces it afterwards.
    void startRunsInTheBackground() {
        writeStub("systemctl", waitForGo() + "\nexit 5");
        click(btnstart);
        waitIdle();  // the action is over while its command still runs
        QCOMPARE(lbl_msg->text(), "Last Action: start Server");
        QCOMPARE(txtoutput->toPlainText(), startText);
        QTRY_COMPARE(log(), QStringList{"systemctl start nginx"});
        QTest::qWait(100);
        QCOMPARE(txtoutput->toPlainText(), startText);

        release();
        QTRY_COMPARE(txtoutput->toPlainText(), "exit status 5");
    }

    // With its task run at once, in its place, a failing Start still ends
    // on the failure: the success text was shown before the task began.
    void startShowsItsTextBeforeItsTaskBegins() {
        const ThreadSource saved = backgroundThreads;
        backgroundThreads.start = [](std::function<void()> &task) {
            task();
            return std::error_code();
        };
        stubsExit(5);
        click(btnstart);
        waitIdle();
        backgroundThreads = saved;
        QCOMPARE(log(), QStringList{"systemctl start nginx"});
        QCOMPARE(txtoutput->toPlainText(), "exit status 5");
    }

    // No thread for Start's task: its command never runs, and the reason
    // replaces the success text.
    void startWithoutABackgroundThread() {
        const ThreadSource saved = backgroundThreads;
        backgroundThreads = refusableThreads();
        refuseThreads = true;
        click(btnstart);
        waitIdle();
        refuseThreads = false;
        backgroundThreads = saved;
        QCOMPARE(lbl_msg->text(), "Last Action: start Server");
        QTRY_COMPARE(txtoutput->toPlainText(), "pthread_create: resource temporarily unavailable");
        QCOMPARE(log(), QStringList());
    }

    void startFailingAtOnceStillEndsOnTheFailure() {
        for (int round = 0; round < 20; ++round) {
            stubsExit(2);
            click(btnstart);
            waitIdle();
            QTRY_COMPARE(txtoutput->toPlainText(), "exit status 2");
            QTest::qWait(5);
            QCOMPARE(txtoutput->toPlainText(), "exit status 2");
        }
    }

    void startSucceedingKeepsItsText() {
        click(btnstart);
        waitIdle();
        QTRY_COMPARE(log(), QStringList{"systemctl start nginx"});
        QTest::qWait(100);
        QCOMPARE(txtoutput->toPlainText(), startText);
    }

    void startPressesRunSideBySide() {
        writeStub("systemctl", waitForGo());
        for (int i = 0; i < 3; ++i) {
            click(btnstart);
            waitIdle();
        }
        QTRY_COMPARE(log().size(), 3);  // all three running at once
        release();
    }

    // A long Stop: the label shows at once, the window keeps answering, and
    // what is done meanwhile waits and then happens in order.
    void inputDuringAnActionIsHeldInOrder() {
        writeStub("systemctl", waitForGo());
        click(btnstop);
        QTRY_COMPARE(lbl_msg->text(), "Last Action: stop Server");
        QTRY_COMPARE(log(), QStringList{"systemctl stop nginx"});
        click(btnquit);
        click(btnreopen);
        key(Qt::Key_Tab);
        key(Qt::Key_Tab);
        QTest::qWait(50);
        QCOMPARE(log(), QStringList{"systemctl stop nginx"});
        QCOMPARE(QApplication::focusWidget(), window_);

        release();
        waitIdle();
        QCOMPARE(log(), QStringList({"systemctl stop nginx", "systemctl quit nginx",
                                     "systemctl restart nginx"}));
        QCOMPARE(lbl_msg->text(), "Last Action: reopen Server");
        QCOMPARE(txtoutput->toPlainText(), reopenText);
        QCOMPARE(QApplication::focusWidget(), btnstop);  // two Tabs, after the presses
        window_->setFocus();
    }

    // Typing held during an action lands after the action's own text.
    void typingDuringAnActionFollowsItsText() {
        writeStub("sudo", waitForGo());
        click(btnkill);
        QTRY_COMPARE(log().size(), 1);
        QTest::mouseClick(handle(), Qt::LeftButton, {}, txtoutput->mapTo(window_, QPoint(150, 8)));
        type("ok");
        release();
        waitIdle();
        QCOMPARE(QApplication::focusWidget(), txtoutput);
        QCOMPARE(txtoutput->toPlainText(), killText + "ok");
        window_->setFocus();
    }

    void focusChain() {
        window_->setFocus();
        const QList<QWidget *> chain = {btnstart,  btnstop, btnquit,  btnreopen,
                                        btnreload, btnkill, txtoutput};
        for (QWidget *widget : chain) {
            key(Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), widget);
        }
        txtoutput->setWholeText("");
        key(Qt::Key_Tab);  // types a tab, stays
        QCOMPARE(QApplication::focusWidget(), txtoutput);
        QCOMPARE(txtoutput->toPlainText(), "\t");
        for (qsizetype i = chain.size() - 2; i >= 0; --i) {
            key(Qt::Key_Tab, Qt::ShiftModifier);
            QCOMPARE(QApplication::focusWidget(), chain[i]);
        }
        key(Qt::Key_Tab, Qt::ShiftModifier);  // wraps round
        QCOMPARE(QApplication::focusWidget(), txtoutput);
        QCOMPARE(log(), QStringList());
        window_->setFocus();
    }

    void clickDoesNotFocus() {
        click(btnstop);
        waitIdle();
        QCOMPARE(log().size(), 1);
        QCOMPARE(QApplication::focusWidget(), window_);
    }

    // Space fires as it goes down, and again at each auto-repeat.
    void spaceFiresOnPressAndRepeat() {
        btnstop->setFocus(Qt::TabFocusReason);
        qt_handleKeyEvent(handle(), QEvent::KeyPress, Qt::Key_Space, {}, " ");
        waitIdle();
        QCOMPARE(log().size(), 1);
        QVERIFY(btnstop->isDown());
        for (int i = 0; i < 2; ++i) {
            qt_handleKeyEvent(handle(), QEvent::KeyRelease, Qt::Key_Space, {}, " ", true);
            qt_handleKeyEvent(handle(), QEvent::KeyPress, Qt::Key_Space, {}, " ", true);
        }
        waitIdle();
        QCOMPARE(log().size(), 3);
        qt_handleKeyEvent(handle(), QEvent::KeyRelease, Qt::Key_Space, {}, " ");
        waitIdle();
        QCOMPARE(log().size(), 3);  // the release fires nothing
        QVERIFY(!btnstop->isDown());
        window_->setFocus();
    }

    void returnDoesNothingOnAButton_data() {
        QTest::addColumn<int>("code");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
    }
    void returnDoesNothingOnAButton() {
        QFETCH(int, code);
        // As under desktop themes that press a focused button with Return:
        // an auto-default button would.
        btnreload->setAutoDefault(true);
        btnreload->setFocus(Qt::TabFocusReason);
        key(Qt::Key(code));
        QTest::qWait(100);
        btnreload->setAutoDefault(false);
        QVERIFY(!actionQueue->isBusy());
        QCOMPARE(log(), QStringList());
        window_->setFocus();
    }

    // The pointer shows busy while an action waits and presses wait behind
    // it, and the normal one is back once all have run.
    void busyPointerWhileActionsWait() {
        writeStub("systemctl", waitForGo());
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
        click(btnstop);
        QVERIFY(QGuiApplication::overrideCursor());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
        click(btnquit);
        QTRY_COMPARE(log().size(), 1);
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
        release();
        waitIdle();
        QCOMPARE(log().size(), 2);
        QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
        QCOMPARE(window_->cursor().shape(), Qt::ArrowCursor);  // the window's own is untouched
    }

    void releaseOverAnotherButtonFiresNeither() {
        QTest::mousePress(handle(), Qt::LeftButton, {}, centreOf(btnstop));
        QTest::mouseMove(handle(), centreOf(btnquit));
        QTest::mouseRelease(handle(), Qt::LeftButton, {}, centreOf(btnquit));
        QTest::qWait(100);
        QCOMPARE(log(), QStringList());
    }

    // Wider texts widen the window, longer ones lengthen it; it never shrinks.
    void windowGrowsAndNeverShrinks() {
        click(btnstop);
        waitIdle();
        QTRY_VERIFY(window_->width() >= txtoutput->sizeHint().width() * 2 + 18);
        const QSize afterStop = window_->size();
        QVERIFY(afterStop.width() > 500);

        click(btnkill);
        waitIdle();
        QTest::qWait(50);
        QCOMPARE(window_->size(), afterStop);

        QByteArray lines;
        for (int i = 1; i <= 60; ++i) lines += "line " + QByteArray::number(i) + "\\n";
        writeStub("systemctl", "printf '" + lines + "' >&2; exit 1");
        StandardOutput out;
        click(btnreload);
        waitIdle();
        QCOMPARE(out.text().size(), lines.size() - 60 + 14 + 1);  // "\\n" is one byte
        QTRY_VERIFY(window_->height() > 400);
        QCOMPARE(txtoutput->blockCount(), 61);
        QCOMPARE(txtoutput->verticalScrollBar()->maximum(), 0);  // all lines show
        QCOMPARE(txtoutput->horizontalScrollBar()->maximum(), 0);
        QCOMPARE(window_->width(), afterStop.width());

        // Typing grows it too.
        const QSize beforeTyping = window_->size();
        click(txtoutput);
        type(QString(80, 'w'));
        QTRY_VERIFY(window_->width() > beforeTyping.width());
        QCOMPARE(window_->minimumSize(), window_->size());
        QCOMPARE(window_->maximumSize(), window_->size());
        window_->setFocus();
    }
};

QTEST_MAIN(PanelTest)
#include "panel_test.moc"
