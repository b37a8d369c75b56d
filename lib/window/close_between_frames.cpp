#include "window/close_between_frames.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

void closeBetweenFrames(QWidget *window) {
    if (QGuiApplication::platformName() == QLatin1String("wayland")) new FrameAwareClose(window);
}

FrameAwareClose::FrameAwareClose(QWidget *window) : QObject(window), window_(window) {
    window->installEventFilter(this);
}

bool FrameAwareClose::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window_ && event->type() == QEvent::Close && !closing_)
        return onCloseAsked(event);
    // An update comes once the last frame is wholly back. An unexposed
    // window is one whose frame Qt gave up waiting for: the compositor does
    // not draw it, so no frame of it comes back now.
    if (held_ && watched == window_->windowHandle() &&
        (event->type() == QEvent::UpdateRequest ||
         (event->type() == QEvent::Expose && !window_->windowHandle()->isExposed()))) {
        closeNow();
        return true;  // the window is gone: nothing to draw
    }
    return false;
}

bool FrameAwareClose::onCloseAsked(QEvent *event) {
    QWindow *handle = window_->windowHandle();
    if (!handle || !handle->isExposed()) return false;
    event->ignore();
    if (!held_) {
        held_ = true;
        handle->installEventFilter(this);
        handle->requestUpdate();
    }
    return true;
}

void FrameAwareClose::closeNow() {
    held_ = false;
    window_->windowHandle()->removeEventFilter(this);
    closing_ = true;
    window_->close();
    closing_ = false;
}
