#include "input/action_queue.h"

#include <pthread.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <memory>
#include <system_error>
#include <thread>

#include "process/texts.h"
#include "thread/gui_thread.h"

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
            return true;
        default:
            return false;
    }
}

// Copies of pointer events share their points with the device's live state,
// which later input overwrites; so a held mouse or wheel event keeps plain
// values and is made anew when it is delivered. Qt's public constructors
// cannot mark a press as the one that made a double click; this can.
class DeliveredMouseEvent : public QMouseEvent {
  public:
    DeliveredMouseEvent(QEvent::Type type, QPointF position, QPointF scene, QPointF global,
                        Qt::MouseButton button, Qt::MouseButtons buttons,
                        Qt::KeyboardModifiers modifiers, Qt::MouseEventSource source,
                        const QPointingDevice *device, quint64 timestamp, bool doubleClick)
        : QMouseEvent(type, position, scene, global, button, buttons, modifiers, source, device) {
        setTimestamp(timestamp);
        m_doubleClick = doubleClick;
    }
};

std::function<std::unique_ptr<QEvent>()> remaker(const QEvent *event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove: {
            const auto *m = static_cast<const QMouseEvent *>(event);
            return [type = m->type(), position = m->position(), scene = m->scenePosition(),
                    global = m->globalPosition(), button = m->button(), buttons = m->buttons(),
                    modifiers = m->modifiers(), source = m->source(), device = m->pointingDevice(),
                    timestamp = m->timestamp(),
                    doubleClick = m->flags().testFlag(
                        Qt::MouseEventCreatedDoubleClick)]() -> std::unique_ptr<QEvent> {
                return std::make_unique<DeliveredMouseEvent>(type, position, scene, global, button,
                                                             buttons, modifiers, source, device,
                                                             timestamp, doubleClick);
            };
        }
        case QEvent::Wheel: {
            const auto *w = static_cast<const QWheelEvent *>(event);
            return [position = w->position(), global = w->globalPosition(),
                    pixels = w->pixelDelta(), angle = w->angleDelta(), buttons = w->buttons(),
                    modifiers = w->modifiers(), phase = w->phase(), inverted = w->inverted(),
                    source = w->source(), device = w->pointingDevice(),
                    timestamp = w->timestamp()]() -> std::unique_ptr<QEvent> {
                auto wheel =
                    std::make_unique<QWheelEvent>(position, global, pixels, angle, buttons,
                                                  modifiers, phase, inverted, source, device);
                wheel->setTimestamp(timestamp);
                return wheel;
            };
        }
        default: {  // keys and input method hold plain values
            std::shared_ptr<const QEvent> copy(event->clone());
            return [copy]() { return std::unique_ptr<QEvent>(copy->clone()); };
        }
    }
}

}  // namespace

namespace {

// Actions and Start's tasks wait for a command and hand texts over, which
// takes little stack. A small one leaves room for their threads where
// memory is tightly limited: `ulimit -v` counts a default 8 MiB stack whole.
constexpr std::size_t threadStackBytes = 1024 * 1024;

void *runOwnedTask(void *task) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()> *>(task));
    (*owned)();
    return nullptr;
}

}  // namespace

std::error_code startDetachedThread(std::function<void()> &task) {
    std::function<void()> *owned = nullptr;
    try {
        owned = new std::function<void()>(std::move(task));
    } catch (const std::bad_alloc &) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, threadStackBytes);
        if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (error == 0) error = pthread_create(&thread, &attributes, runOwnedTask, owned);
        pthread_attr_destroy(&attributes);
    }
    if (error == 0) return {};
    task = std::move(*owned);  // the thread never started: ours again
    delete owned;
    return {error, std::generic_category()};
}

std::string threadFailureText(std::error_code error) {
    return "pthread_create: " + proc::errno_text(error.value());
}

ThreadSource backgroundThreads;

void runInBackground(std::function<void()> task,
                     const std::function<void(const std::string &failure)> &failed) {
    const ThreadSource source = backgroundThreads;
    const auto giveUp = std::chrono::steady_clock::now() + source.giveUpAfter;
    for (;;) {
        const std::error_code error = source.start(task);
        if (!error) return;
        if (std::chrono::steady_clock::now() >= giveUp) {
            failed(threadFailureText(error));
            return;
        }
        std::this_thread::sleep_for(source.retryEvery);
    }
}

ActionQueue::ActionQueue(ThreadSource threads) : threads_(std::move(threads)) {
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &ActionQueue::retryThread);
    QCoreApplication::instance()->installEventFilter(this);
}

void ActionQueue::run(Action action) {
    // A press made while a held event is delivered is that event's own,
    // and so in its place; any other waits behind what is already held.
    if (running_ || (!held_.empty() && !delivering_))
        held_.push_back({nullptr, nullptr, action});
    else
        start(action);
}

bool ActionQueue::isBusy() const { return busy_; }

void ActionQueue::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    emit busyChanged(busy);
}

void ActionQueue::start(Action action) {
    running_ = true;
    setBusy(true);
    if (threadStarted_) {
        hand(action);
        return;
    }
    waiting_ = action;
    firstTry_ = std::chrono::steady_clock::now();
    if (startThread()) return;
    emit stalled(action);
    retryOrGiveUp();
}

bool ActionQueue::startThread() {
    std::function<void()> serving = [this] { serve(); };
    threadError_ = threads_.start(serving);
    if (threadError_) return false;
    threadStarted_ = true;
    hand(std::exchange(waiting_, nullptr));
    return true;
}

void ActionQueue::retryThread() {
    if (!startThread()) retryOrGiveUp();
}

void ActionQueue::retryOrGiveUp() {
    if (std::chrono::steady_clock::now() - firstTry_ < threads_.giveUpAfter) {
        retry_.start(threads_.retryEvery);
        return;
    }
    emit failed(std::exchange(waiting_, nullptr),
                QString::fromStdString(threadFailureText(threadError_)));
    // Ends like an action: after whatever this turn has queued.
    QMetaObject::invokeMethod(this, &ActionQueue::onActionEnded, Qt::QueuedConnection);
}

void ActionQueue::hand(Action action) {
    {
        std::lock_guard lock(mutex_);
        // One action at a time: the last one has been taken.
        Q_ASSERT(pending_ == nullptr);
        pending_ = action;
    }
    wake_.notify_one();
}

void ActionQueue::serve() {
    for (;;) {
        Action action = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return pending_ != nullptr; });
            action = std::exchange(pending_, nullptr);
        }
        action();
        // Handed over after the action's own widget writes, the same way, so
        // it runs after them.
        gui_thread::runOnGuiThread([this] { onActionEnded(); });
    }
}

void ActionQueue::onActionEnded() {
    running_ = false;
    deliverHeld();
}

namespace {

// The button a held mouse event would reach, if it reaches one.
QAbstractButton *buttonUnder(QObject *window, const QEvent &event) {
    switch (event.type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            break;
        default:
            return nullptr;
    }
    const QPoint at = static_cast<const QMouseEvent &>(event).position().toPoint();
    for (QWidget *top : QApplication::topLevelWidgets())
        if (static_cast<QObject *>(top->windowHandle()) == window)
            return qobject_cast<QAbstractButton *>(top->childAt(at));
    return nullptr;
}

// A button repaints at once on press and on release, a round trip to the
// display apiece, so a burst of replayed clicks would drain at the display's
// pace. While one replayed event reaches it, its repaints wait; it is painted
// once, afterwards, showing its state by then.
class RepaintAfterReplay {
  public:
    explicit RepaintAfterReplay(QAbstractButton *button) : button_(button) {
        if (button_) button_->setUpdatesEnabled(false);
    }
    RepaintAfterReplay(const RepaintAfterReplay &) = delete;
    RepaintAfterReplay &operator=(const RepaintAfterReplay &) = delete;
    ~RepaintAfterReplay() {
        if (button_) button_->setUpdatesEnabled(true);
    }

  private:
    QPointer<QAbstractButton> button_;  // the event may delete it
};

}  // namespace

void ActionQueue::deliverHeld() {
    while (!running_ && !held_.empty()) {
        Held next = std::move(held_.front());
        held_.pop_front();
        if (next.action)
            start(next.action);
        else if (next.window)
            deliver(next.window, *next.remake());
    }
    if (running_ || !held_.empty()) return;
    setBusy(false);
    emit idle();
}

void ActionQueue::deliver(QObject *window, QEvent &event) {
    const RepaintAfterReplay onePaint(buttonUnder(window, event));
    delivering_ = &event;
    QCoreApplication::sendEvent(window, &event);
    delivering_ = nullptr;
}

bool ActionQueue::eventFilter(QObject *watched, QEvent *event) {
    if (!watched->isWindowType() || !isInput(event->type())) return false;
    // Live input while a held event is being delivered comes from a loop
    // that event opened (a context menu, a drag): it must reach it.
    if (delivering_) return false;
    if (!running_ && held_.empty()) return false;
    held_.push_back({watched, remaker(event), nullptr});
    return true;
}
