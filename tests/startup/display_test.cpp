// Memory that runs out inside the toolkit's handling of an event ends the
// program with one line and status 1, in a child of its own: not an event
// dropped with the toolkit half done, nor Qt's abort.
#include "startup/display.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QtTest>
#include <new>
#include <string>

namespace {

// Stands for a widget whose layout or drawing finds no memory.
class OutOfMemoryInside : public QObject {
  public:
    bool event(QEvent *event) override {
        if (event->type() == QEvent::User) throw std::bad_alloc();
        return QObject::event(event);
    }
};

[[noreturn]] void runOutOfMemoryInAnEvent() {
    static char name[] = "display_test";
    const auto application = applicationOnDisplay(name);
    OutOfMemoryInside receiver;
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    QTimer::singleShot(10000, [] { _exit(3); });  // the event never came
    application->exec();
    _exit(2);  // the loop went on after it
}

}  // namespace

class DisplayTest : public QObject {
    Q_OBJECT

  private slots:
    void outOfMemoryInsideTheToolkitEndsTheProgram() {
        int errors[2];
        QVERIFY(pipe(errors) == 0);
        const pid_t child = fork();
        if (child == 0) {
            dup2(errors[1], STDERR_FILENO);
            close(errors[0]);
            runOutOfMemoryInAnEvent();
        }
        close(errors[1]);
        std::string said;
        char buffer[4096];
        ssize_t got;
        while ((got = read(errors[0], buffer, sizeof buffer)) > 0)
            said.append(buffer, static_cast<std::size_t>(got));
        close(errors[0]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY2(WIFEXITED(status), qPrintable(QString::fromStdString(said)));
        QCOMPARE(WEXITSTATUS(status), 1);
        QCOMPARE(said, std::string("tolmeran: out of memory inside the toolkit\n"));
    }
};

QTEST_APPLESS_MAIN(DisplayTest)
#include "display_test.moc"
