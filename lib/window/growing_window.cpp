#include "window/growing_window.h"

#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "window/largest_side.h"
#include "window/maximize_refusal.h"

GrowingWindow::GrowingWindow(QWidget *window, QSize asked) : QObject(window), window_(window) {
    // Our fixed size, not the layout's minimum, decides the window's size.
    window->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    // A window the user cannot resize has nothing to maximize to; Qt's own
    // title bar (on Wayland) would otherwise offer it. The rest stay.
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint);
    window->ensurePolished();
    window->setFixedSize(asked.boundedTo(room()));
    fit();
    window->installEventFilter(this);
}

bool GrowingWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched != window_) return false;
    if (event->type() == QEvent::LayoutRequest)
        fit();
    else if (event->type() == QEvent::Show) {
        // The platform window exists from the first show on.
        connect(window_->windowHandle(), &QWindow::windowStateChanged, this,
                &GrowingWindow::onWindowStateChanged, Qt::UniqueConnection);
        connect(window_->windowHandle(), &QWindow::screenChanged, this, &GrowingWindow::fit,
                Qt::UniqueConnection);
    }
    return false;
}

void GrowingWindow::onWindowStateChanged(Qt::WindowState state) {
    if (state == Qt::WindowMaximized) refuseMaximize(window_->windowHandle());
}

void GrowingWindow::fit() {
    const QSize needed = window_->layout()->totalSizeHint().boundedTo(room());
    const QSize grown = window_->size().expandedTo(needed);
    if (grown != window_->size()) window_->setFixedSize(grown);
}

QSize GrowingWindow::room() const {
    QSize room(largestWindowSide, largestWindowSide);
    if (const QScreen *screen = window_->screen()) {
        // The window manager's frame, once known, stands round the window
        // inside that area.
        const QSize frame = window_->frameGeometry().size() - window_->size();
        room = room.boundedTo(screen->availableSize() - frame);
    }
    return room;
}
