// The longest time the GUI thread is held: the longest gap between turns
// of the event loop while `step` runs and until `done` holds, then 0.3 s
// without change, so that drawing and growth are counted too. A 1 ms
// timer counts the turns.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

template <typename Step, typename Done>
double longestStallMs(Step step, Done done) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    tick.start();
    QTimer::singleShot(0, [&] {
        last = clock.nsecsElapsed();
        step();
    });
    qint64 quietSince = -1;
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const qint64 now = clock.nsecsElapsed();
        if (!done()) {
            quietSince = -1;
        } else if (quietSince < 0) {
            quietSince = now;
        } else if (now - quietSince > 300'000'000) {
            break;
        }
    }
    return double(longest) / 1e6;
}
