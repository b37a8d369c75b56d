#include "input/action_queue.h"

#include <pthread.h>

#include <QCoreApplication>

namespace {

bool isInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::InputMethod:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
            return true;
        default:
            return false;
    }
}

void *runTask(void *task) {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()> *>(task));
    (*owned)();
    return nullptr;
}

// Starts `task` on a detached thread. Only if that succeeds is `task` taken;
// otherwise it is left to the caller.
bool startDetached(std::function<void()> &task) {
    auto owned = std::make_unique<std::function<void()>>(std::move(task));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int failed = pthread_create(&thread, &attributes, runTask, owned.get());
    pthread_attr_destroy(&attributes);
    if (failed) {
        task = std::move(*owned);
        return false;
    }
    owned.release();  // the thread owns it now
    return true;
}

}  // namespace

void runInBackground(std::function<void()> task) {
    if (!startDetached(task)) task();
}

ActionQueue::ActionQueue() { QCoreApplication::instance()->installEventFilter(this); }

void ActionQueue::run(Action action) {
    if (!threadStarted_) {
        std::function<void()> serving = [this] { serve(); };
        threadStarted_ = startDetached(serving);
    }
    running_ = true;
    if (!threadStarted_) {
        action();
        QMetaObject::invokeMethod(this, &ActionQueue::onActionEnded, Qt::QueuedConnection);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        pending_ = action;
    }
    wake_.notify_one();
}

bool ActionQueue::isBusy() const { return running_ || !held_.empty(); }

void ActionQueue::serve() {
    for (;;) {
        Action action = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return pending_ != nullptr; });
            action = std::exchange(pending_, nullptr);
        }
        action();
        // Posted after the action's own widget writes, so it runs after them.
        QMetaObject::invokeMethod(this, &ActionQueue::onActionEnded, Qt::QueuedConnection);
    }
}

void ActionQueue::onActionEnded() {
    running_ = false;
    deliverHeld();
}

void ActionQueue::deliverHeld() {
    while (!running_ && !held_.empty()) {
        HeldEvent next = std::move(held_.front());
        held_.pop_front();
        if (!next.window) continue;
        delivering_ = next.event.get();
        QCoreApplication::sendEvent(next.window, next.event.get());
        delivering_ = nullptr;
    }
    if (!running_ && held_.empty()) emit idle();
}

bool ActionQueue::eventFilter(QObject *watched, QEvent *event) {
    if (!watched->isWindowType() || !isInput(event->type()) || event == delivering_) return false;
    if (!running_ && held_.empty()) return false;
    held_.push_back({watched, std::unique_ptr<QEvent>(event->clone())});
    return true;
}
