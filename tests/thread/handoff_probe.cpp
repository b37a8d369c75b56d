// Hands a value from a worker thread to the GUI thread and quits once the
// GUI thread has read it. "ordered": through gui_thread::runOnGuiThread, as
// the actions do, the worker writing only before handing over, so
// ThreadSanitizer must stay silent. "racy": the same, but the worker writes
// again after handing over. "racy-queued": that race through a plain queued
// call of Qt's (QMetaObject::invokeMethod). Both races are the program's
// own, and ThreadSanitizer must report them whatever the suppression file
// says about Qt.
#include <QCoreApplication>
#include <cstdio>
#include <string>
#include <thread>

#include "thread/gui_thread.h"

int handedOverValue = 0;

int main(int argc, char **argv) {
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode != "ordered" && mode != "racy" && mode != "racy-queued") {
        std::fprintf(stderr, "usage: handoff_probe ordered|racy|racy-queued\n");
        return 2;
    }
    QCoreApplication application(argc, argv);
    const auto readOnGuiThread = [] {
        std::printf("read %d\n", handedOverValue);
        QCoreApplication::quit();
    };
    std::thread worker([&] {
        handedOverValue = 1;
        if (mode == "racy-queued")
            QMetaObject::invokeMethod(&application, readOnGuiThread, Qt::QueuedConnection);
        else
            gui_thread::runOnGuiThread(readOnGuiThread);
        if (mode != "ordered") handedOverValue = 2;
    });
    const int status = QCoreApplication::exec();
    worker.join();
    return status;
}
