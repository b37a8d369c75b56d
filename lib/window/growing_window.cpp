#include "window/growing_window.h"

#include <QEvent>
#include <QLayout>
#include <QWidget>

GrowingWindow::GrowingWindow(QWidget *window, QSize asked) : QObject(window), window_(window) {
    // Our fixed size, not the layout's minimum, decides the window's size.
    window->layout()->setSizeConstraint(QLayout::SetNoConstraint);
    window->ensurePolished();
    window->setFixedSize(asked.boundedTo({maximumSide, maximumSide}));
    fit();
    window->installEventFilter(this);
}

bool GrowingWindow::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window_ && event->type() == QEvent::LayoutRequest) fit();
    return false;
}

void GrowingWindow::fit() {
    const QSize needed = window_->layout()->totalSizeHint();
    const QSize grown = window_->size().expandedTo(needed).boundedTo({maximumSide, maximumSide});
    if (grown != window_->size()) window_->setFixedSize(grown);
}
