// Runs actions one at a time on a thread of their own, holding the windows'
// input while one runs.
//
// run() hands an action to the action thread and returns at once. From then
// until the action returns, every input event that the platform delivers to
// a top-level window (mouse, keys, wheel, input method) is
// held instead of delivered. When the action ends the held events are
// delivered in their order of arrival; if one of them starts another action,
// the rest stay held until that one ends too. Nothing is dropped, and each
// held press runs its action. If a held event opens a loop of its own (a
// context menu, a drag), live input goes to that loop, and the rest of the
// held input follows once it closes. Close requests, paints and every other event
// pass at once, so the window keeps drawing and can always be closed. Touch
// and tablet input reach the widgets as mouse events, and are held as such.
//
// Replay is part of the queue's promise that held presses run without delay:
// a button that a replayed press or release reaches repaints once, after the
// event, instead of at once for each (a round trip to the display apiece).
//
// Events are held where the platform hands them to the QWindow, the one
// road all real input takes; tests must send input the same way (QTest's
// QWindow overloads or QWindowSystemInterface).
//
// Make it on the GUI thread, after the QApplication. Its thread may still be
// blocked in a command when the program ends, so it is never torn down: make
// it once and let the process end with it.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class ActionQueue : public QObject {
    Q_OBJECT

  public:
    using Action = void (*)();

    ActionQueue();

    // Call on the GUI thread. If no thread can be had for actions, the
    // action runs on the calling thread instead: slower, but nothing is lost.
    void run(Action action);

    // True while an action runs or held input waits to be delivered.
    bool isBusy() const;

  signals:
    // The last action ended and all held input has been delivered.
    void idle();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void serve();
    void onActionEnded();
    void deliverHeld();

    struct HeldEvent {
        QPointer<QObject> window;
        std::function<std::unique_ptr<QEvent>()> remake;  // a fresh copy to deliver
    };

    bool running_ = false;          // GUI thread only
    bool threadStarted_ = false;    // GUI thread only
    std::deque<HeldEvent> held_;    // GUI thread only
    QEvent *delivering_ = nullptr;  // the held event now being let through

    std::mutex mutex_;
    std::condition_variable wake_;
    Action pending_ = nullptr;  // guarded by mutex_
};

// Runs `task` on a new detached thread. If no thread can be had, runs it on
// the calling thread instead, so the task is never lost.
void runInBackground(std::function<void()> task);
