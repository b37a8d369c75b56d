// Runs actions one at a time on a thread of their own, holding the windows'
// input while one runs.
//
// run() hands an action to the action thread and returns at once. From then
// until the action returns, every input event that the platform delivers to
// a top-level window (mouse, keys, wheel, input method) is
// held instead of delivered, and so is every further press, whatever road
// it takes (a screen reader's Press action, a click() from code): it waits
// in its place among the held input. When the action ends the held input is
// delivered and the held presses are run in their order of arrival; if one
// of them starts another action, the rest stay held until that one ends
// too. Nothing is dropped, and each held press runs its action (unless
// there is no memory left to keep it). If a held
// event opens a loop of its own (a context menu, a drag), live input goes
// to that loop, and the rest of the held input follows once it closes.
// Close requests, paints and every other event pass at once, so the window
// keeps drawing and can always be closed. Touch and tablet input reach the
// widgets as mouse events, and are held as such.
//
// A press runs without delay, live or held: a button that a press or
// release reaches repaints once, after the event, instead of at once for
// each (a round trip to the display apiece), so a click's action starts
// before the button is drawn released and held clicks do not drain at the
// display's pace. While held clicks drain, their window is drawn once a
// frame (16 ms) at most, where it changed, behind any command's end that
// has come in by then, and again as soon as anything else is delivered or
// all is done; and after each action that had more input held behind
// it, the action thread waits for the next one awake (2 ms at most,
// yielding the processor) rather than asleep, so the next action starts
// without a wake-up in between.
//
// Events are held where the platform hands them to the QWindow, the one
// road all real input takes; tests must send input the same way (QTest's
// QWindow overloads or QWindowSystemInterface).
//
// An action that runs out of memory (std::bad_alloc, anywhere in it) ends
// there: failed() says so with "cannot allocate memory", and the next press
// is taken. Nothing else the action thread does can throw.
//
// Once stop() is called, from any thread, nothing more runs: no held or
// later press, no held input; an action already running goes on to its
// end unseen.
//
// No action ever runs on the GUI thread. If the action thread cannot be
// started (thread limit, memory), the press waits, announced by stalled(),
// and the start is tried again from a timer while the window goes on being
// served, as the ThreadSource's policy says; if it still fails, the press
// ends with failed() and the next one is taken.
//
// Make it on the GUI thread, after the QApplication. Its thread may still be
// blocked in a command when the program ends, so it is never torn down: make
// it once and let the process end with it.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "thread/start_thread.h"

// What the queue runs: a row of the caller's own table of actions. The
// caller derives its rows from this, with whatever else it keeps of each,
// and gets the same row back from stalled() and failed(). Rows must live as
// long as the queue.
struct QueuedAction {
    void (*run)();
};

class ActionQueue : public QObject {
    Q_OBJECT

  public:
    using Action = const QueuedAction *;

    explicit ActionQueue(ThreadSource threads = {});

    // Call on the GUI thread. Runs `action->run` now if nothing else is
    // running or waiting, or else after everything that came before it.
    void run(Action action);

    // Call from any thread, once the program is to end: from now on
    // nothing runs and input goes nowhere.
    void stop();

    // True while an action runs or waits for its thread, or held input
    // waits to be delivered. For tests, and for the busy pointer through
    // busyChanged().
    bool isBusy() const;

  signals:
    // The last action ended and all held input has been delivered. For
    // tests: the program itself watches busyChanged().
    void idle();
    // isBusy() changed: true as the first action starts, false with idle().
    void busyChanged(bool busy);
    // `action`'s turn has come but no thread can be had for it yet.
    void stalled(ActionQueue::Action action);
    // `action` did not run, no thread could be had for it in time
    // ("pthread_create: ..."), or it ran out of memory ("cannot allocate
    // memory"). Emitted on the GUI thread.
    void failed(ActionQueue::Action action, const QString &failure);

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void setBusy(bool busy);
    void start(Action action);
    bool startThread();
    void retryThread();
    void retryOrGiveUp();
    void handToActionThread(Action action);
    void awaitHandOverAwake() const;
    void runHandedActions();
    void handBackEnd(Action ranOutOfMemory) noexcept;
    void onActionEnded(Action ranOutOfMemory);
    static QString outOfMemoryText();
    void deliverHeld();
    void deliver(QObject *window, QEvent &event);
    void holdPaintingOf(QWidget *window);
    void onFrame();
    bool holdsPaintRequest(QObject *watched);
    void paintHeldWindow();

    // One held item: input for a window, or a press to run.
    struct Held {
        QPointer<QObject> window;
        std::function<std::unique_ptr<QEvent>()> remake;  // a fresh copy to deliver
        Action action = nullptr;
    };

    const ThreadSource threads_;
    bool busy_ = false;             // GUI thread only
    bool running_ = false;          // GUI thread only: an action runs or waits for its thread
    bool threadStarted_ = false;    // GUI thread only
    std::deque<Held> held_;         // GUI thread only
    QEvent *delivering_ = nullptr;  // the held event now being let through
    Action waiting_ = nullptr;      // the action whose thread is being tried again
    QTimer retry_;
    QPointer<QWidget> paintHeld_;  // the window drawn once a frame while presses drain
    bool paintOwed_ = false;       // a request of it to paint was held
    bool frameDue_ = false;        // the next request of it to paint goes through
    QTimer frame_;
    static constexpr std::chrono::milliseconds frameTime{16};
    std::chrono::steady_clock::time_point firstTry_;  // of the waiting action's thread
    std::error_code threadError_;                     // why the last start failed

    std::mutex mutex_;
    std::condition_variable wake_;
    Action pending_ = nullptr;           // guarded by mutex_
    bool pendingHasHeldBehind_ = false;  // guarded by mutex_: input was held behind it
    std::atomic<bool> handed_{false};    // pending_ is set, for a thread awake
    static constexpr std::chrono::milliseconds awakeForNextHeldPress{2};
    std::atomic<bool> stopped_{false};
};

// Where runInBackground's threads come from; tests replace it while no
// action runs.
extern ThreadSource backgroundThreads;

// Runs `task` on a new detached thread from backgroundThreads. Call it from
// the action thread: if no thread can be had, the start is tried again
// there (startRetrying), and if it never succeeds the task does not run and
// `failed` is called with the failure text instead. The task never runs on
// the calling thread.
void runInBackground(std::function<void()> task,
                     const std::function<void(const std::string &failure)> &failed);
