#include "input/action_queue.h"

#include <sched.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "thread/gui_thread.h"
#include "thread/start_thread.h"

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

ThreadSource backgroundThreads;

void runInBackground(std::function<void()> task,
                     const std::function<void(const std::string &failure)> &failed) {
    const ThreadSource source = backgroundThreads;
    const std::error_code error = startRetrying(source, task);
    if (error) failed(threadFailureText(error));
}

ActionQueue::ActionQueue(ThreadSource threads) : threads_(std::move(threads)) {
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &ActionQueue::retryThread);
    frame_.setSingleShot(true);
    connect(&frame_, &QTimer::timeout, this, &ActionQueue::onFrame);
    QCoreApplication::instance()->installEventFilter(this);
}

void ActionQueue::run(Action action) {
    if (stopped_) return;
    // A press made while a held event is delivered is that event's own,
    // and so in its place; any other waits behind what is already held.
    if (running_ || (!held_.empty() && !delivering_)) {
        try {
            held_.push_back({nullptr, nullptr, action});
        } catch (const std::bad_alloc &) {
            // No room to keep it: the press is lost, as one made nowhere.
        }
        return;
    }
    start(action);
}

void ActionQueue::stop() { stopped_ = true; }

bool ActionQueue::isBusy() const { return busy_; }

void ActionQueue::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    emit busyChanged(busy);
}

void ActionQueue::start(Action action) {
    running_ = true;
    // The action is handed over first: the busy pointer's change is a
    // request to the display, which the command need not wait for.
    if (threadStarted_) {
        handToActionThread(action);
        setBusy(true);
        return;
    }
    waiting_ = action;
    firstTry_ = std::chrono::steady_clock::now();
    const bool started = startThread();
    setBusy(true);
    if (started) return;
    emit stalled(action);
    retryOrGiveUp();
}

bool ActionQueue::startThread() {
    std::function<void()> serving = [this] { runHandedActions(); };
    try {
        threadError_ = threads_.start(serving);
    } catch (const std::bad_alloc &) {  // a test's starter may allocate
        threadError_ = std::make_error_code(std::errc::not_enough_memory);
    }
    if (threadError_) return false;
    threadStarted_ = true;
    handToActionThread(std::exchange(waiting_, nullptr));
    return true;
}

void ActionQueue::retryThread() {
    if (stopped_) return;
    if (!startThread()) retryOrGiveUp();
}

void ActionQueue::retryOrGiveUp() {
    if (std::chrono::steady_clock::now() - firstTry_ < threads_.giveUpAfter) {
        retry_.start(threads_.retryEvery);
        return;
    }
    const Action action = std::exchange(waiting_, nullptr);
    try {
        emit failed(action, QString::fromStdString(threadFailureText(threadError_)));
    } catch (const std::bad_alloc &) {
        emit failed(action, outOfMemoryText());
    }
    // Ends like an action: after whatever this turn has queued.
    QMetaObject::invokeMethod(
        this, [this] { onActionEnded(nullptr); }, Qt::QueuedConnection);
}

void ActionQueue::handToActionThread(Action action) {
    {
        std::lock_guard lock(mutex_);
        // One action at a time: the last one has been taken.
        Q_ASSERT(pending_ == nullptr);
        pending_ = action;
        pendingHasHeldBehind_ = !held_.empty();
        handed_.store(true, std::memory_order_release);
    }
    wake_.notify_one();
}

// A thread woken from its sleep waits for a processor to wake with it,
// longer than the GUI thread takes to show an outcome and deliver the next
// held click; so while held presses drain, the next hand-over is awaited
// awake, for a moment, giving the processor to anything else that wants it.
void ActionQueue::awaitHandOverAwake() const {
    const auto giveUp = std::chrono::steady_clock::now() + awakeForNextHeldPress;
    while (!handed_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < giveUp)
        sched_yield();
}

void ActionQueue::runHandedActions() {
    bool heldBehind = false;
    for (;;) {
        if (heldBehind) awaitHandOverAwake();
        Action action = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return pending_ != nullptr; });
            action = std::exchange(pending_, nullptr);
            heldBehind = pendingHasHeldBehind_;
            handed_.store(false, std::memory_order_relaxed);
        }
        if (stopped_) continue;  // the program is ending: nothing more runs
        // The one catch around the whole action: memory that runs out
        // anywhere in it ends the action, not the program.
        Action ranOutOfMemory = nullptr;
        try {
            action->run();
        } catch (const std::bad_alloc &) {
            ranOutOfMemory = action;
        }
        handBackEnd(ranOutOfMemory);
    }
}

// Handed over after the action's own widget writes, the same way, so it
// lands after them. Unwinding has given back what the action held; should
// even this hand-over find no memory, it is tried again, for the window's
// input is held until it lands.
void ActionQueue::handBackEnd(Action ranOutOfMemory) noexcept {
    for (;;) {
        try {
            gui_thread::runOnGuiThread([this, ranOutOfMemory] { onActionEnded(ranOutOfMemory); });
            return;
        } catch (const std::bad_alloc &) {
            std::this_thread::sleep_for(threads_.retryEvery);
        }
    }
}

void ActionQueue::onActionEnded(Action ranOutOfMemory) {
    running_ = false;
    if (ranOutOfMemory) emit failed(ranOutOfMemory, outOfMemoryText());
    deliverHeld();
}

QString ActionQueue::outOfMemoryText() {
    return QStringLiteral("cannot allocate memory");  // static data: allocates nothing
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
// display apiece, and on release before it says it was clicked. While one
// event reaches it, its repaints wait; it is painted once, afterwards,
// showing its state by then.
class RepaintAfterward {
  public:
    explicit RepaintAfterward(QAbstractButton *button) : button_(button) {
        if (button_) button_->setUpdatesEnabled(false);
    }
    RepaintAfterward(const RepaintAfterward &) = delete;
    RepaintAfterward &operator=(const RepaintAfterward &) = delete;
    ~RepaintAfterward() {
        if (button_) button_->setUpdatesEnabled(true);
    }

  private:
    QPointer<QAbstractButton> button_;  // the event may delete it
};

}  // namespace

void ActionQueue::deliverHeld() {
    if (stopped_) {  // what was held is dropped with the window
        held_.clear();
        paintHeldWindow();
        return;
    }
    while (!running_ && !held_.empty()) {
        Held next = std::move(held_.front());
        held_.pop_front();
        if (next.action) {
            start(next.action);
        } else if (next.window) {
            std::unique_ptr<QEvent> event;
            try {
                event = next.remake();
            } catch (const std::bad_alloc &) {
                continue;  // no room to remake it: that input is lost
            }
            // Only a held click is drawn later: anything else may open a
            // loop of its own (a context menu), which the window must draw.
            QAbstractButton *button = buttonUnder(next.window, *event);
            if (button)
                holdPaintingOf(button->window());
            else
                paintHeldWindow();
            deliver(next.window, *event);
        }
    }
    if (running_ || !held_.empty()) return;
    paintHeldWindow();
    setBusy(false);
    emit idle();
}

// Each click a held press makes repaints its button, the output it leads
// to and, on a display without frame pacing, flushes at once: a round trip
// per click. Held, the window's requests to paint wait, and one goes
// through a frame, painting what changed by then.
void ActionQueue::holdPaintingOf(QWidget *window) {
    if (paintHeld_ == window) return;
    paintHeldWindow();
    paintHeld_ = window;
    frame_.start(frameTime);
}

// Posted behind the events already waiting, as Qt posts its own: a
// command's end that came meanwhile is taken first, so the paint runs while
// the next command does.
void ActionQueue::onFrame() {
    frameDue_ = true;
    if (std::exchange(paintOwed_, false) && paintHeld_)
        QCoreApplication::postEvent(paintHeld_, new QEvent(QEvent::UpdateRequest),
                                    Qt::LowEventPriority);
}

bool ActionQueue::holdsPaintRequest(QObject *watched) {
    if (watched != paintHeld_.data()) return false;
    if (!frameDue_) {
        paintOwed_ = true;
        return true;
    }
    frameDue_ = false;
    frame_.start(frameTime);
    return false;
}

void ActionQueue::paintHeldWindow() {
    frame_.stop();
    frameDue_ = false;
    QWidget *const window = std::exchange(paintHeld_, nullptr);
    if (!std::exchange(paintOwed_, false) || !window) return;
    // Drawn now: a later click would hold it again before a posted
    // request came round.
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(window, &request);
}

void ActionQueue::deliver(QObject *window, QEvent &event) {
    const RepaintAfterward onePaint(buttonUnder(window, event));
    delivering_ = &event;
    QCoreApplication::sendEvent(window, &event);
    delivering_ = nullptr;
}

bool ActionQueue::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::UpdateRequest) return holdsPaintRequest(watched);
    if (!watched->isWindowType() || !isInput(event->type())) return false;
    if (stopped_) return true;  // the program is ending: input goes nowhere
    // Live input while a held event is being delivered comes from a loop
    // that event opened (a context menu, a drag): it must reach it.
    if (delivering_) return false;
    if (!running_ && held_.empty()) {
        // A click's action starts before its button repaints, not after.
        if (!buttonUnder(watched, *event)) return false;
        deliver(watched, *event);
        return true;
    }
    try {
        held_.push_back({watched, remaker(event), nullptr});
    } catch (const std::bad_alloc &) {
        // No room to keep it: this input is lost rather than let through
        // ahead of what is held.
    }
    return true;
}
