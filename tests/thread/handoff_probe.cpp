// Hands values from a worker thread to the GUI thread and quits once the
// GUI thread has read them. "ordered": texts through
// gui_thread::runOnGuiThread, as the actions do, many in a row (Qt then
// wakes the GUI thread once for several, so only the hand-over orders most
// of them), the worker writing each only before handing it over:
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
constexpr int orderedHandOvers = 1000;
int orderedReceived = 0;  // GUI thread only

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
        if (mode == "ordered") {
            for (int each = 1; each <= orderedHandOvers; ++each) {
                std::string text(64, static_cast<char>('a' + each % 26));  // on the heap
                gui_thread::runOnGuiThread([text = std::move(text), each] {
                    if (text.size() == 64) ++orderedReceived;
                    if (each < orderedHandOvers) return;
                    std::printf("read %d\n", orderedReceived);
                    QCoreApplication::quit();
                });
            }
            return;
        }
        handedOverValue = 1;
        if (mode == "racy-queued")
            QMetaObject::invokeMethod(&application, readOnGuiThread, Qt::QueuedConnection);
        else
            gui_thread::runOnGuiThread(readOnGuiThread);
        handedOverValue = 2;
    });
    const int status = QCoreApplication::exec();
    worker.join();
    return status;
}
