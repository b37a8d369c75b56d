// What the long-output benchmarks read of their own process and how they
// type: a field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1;
// and Control+`key` sent to `target` as a user's key press and release.
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QWidget>

inline long statusKib(const char *field) {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').front().toLong();
    return -1;
}

inline void pressControlKey(QWidget *target, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::ControlModifier);
    QCoreApplication::sendEvent(target, &release);
}
