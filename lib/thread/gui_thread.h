// Hands a call from any thread to the GUI thread, where widgets live.
//
// Calls run in the order they were handed over, each after every write its
// handing thread made before handing it over. Qt's posted-event queue does
// the work; its lock sits inside Qt, out of ThreadSanitizer's sight, so in
// builds with -fsanitize=thread the hand-over is also told to the sanitizer
// (a release before posting, an acquire first thing in the call). Races of
// the program's own then stay visible, and no suppression of Qt's queue is
// needed. Every cross-thread write goes through here for that reason.
//
// The call runs whatever became of the objects it names: it must touch only
// what outlives it (the window's widgets do). A QCoreApplication must exist.
#pragma once

#include <QEvent>
#include <QObject>
#include <QSocketNotifier>
#include <type_traits>
#include <utility>

namespace gui_thread {

// A call in Qt's event queue; see runOnGuiThread().
class CallEvent : public QEvent {
  public:
    CallEvent();
    virtual void run() = 0;
};

// Posts `event` to the GUI thread, which runs it and then deletes it.
void post(CallEvent *event);

template <class Call>
void runOnGuiThread(Call &&call) {
    using Stored = std::decay_t<Call>;
    struct Event final : CallEvent {
        explicit Event(Call &&given) : call(std::forward<Call>(given)) {}
        void run() override { call(); }
        Stored call;
    };
    post(new Event(std::forward<Call>(call)));
}

// A call the GUI thread makes when another thread rings, for a thread that
// must never wait for the GUI thread (the signal thread): ring() only
// writes to an eventfd, which never blocks and takes no lock of Qt's, and
// may be called from a signal handler. The GUI thread's event loop reads
// it and makes the call, once however often it was rung before, after every
// call handed over by runOnGuiThread() before the ring. Where no
// eventfd can be had, the bell is mute. Make it on the GUI thread; it must
// outlive every ring().
class Bell : public QObject {
  public:
    explicit Bell(void (*onRing)());
    ~Bell() override;
    Bell(const Bell &) = delete;
    Bell &operator=(const Bell &) = delete;

    void ring() const noexcept;

  private:
    void onRung();

    void (*const onRing_)();
    const int fd_;
    QSocketNotifier notifier_;
};

}  // namespace gui_thread
