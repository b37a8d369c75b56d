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

}  // namespace gui_thread
