// A tiny application for the quit-signal tests. argv[1] names what to
// raise once the loop runs ("INT", "TERM", "TERM INT TERM") or "before"
// for SIGTERM between set-up and the loop. Exit status: 0 when the loop was
// quit, 3 when it ran on until the fallback timer, 4 when set-up failed.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include "signals/quit_signals.h"

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const QString plan = QString::fromLatin1(argv[1]);
    int qtArgc = 1;
    QCoreApplication application(qtArgc, argv);
    if (!quitOnTerminationSignals(application)) return 4;
    if (plan == "before") raise(SIGTERM);
    QTimer::singleShot(0, [plan] {
        for (const QString &name : plan.split(' '))
            if (name != "before") raise(name == "INT" ? SIGINT : SIGTERM);
    });
    QTimer::singleShot(3000, [] { _exit(3); });
    return application.exec();
}
