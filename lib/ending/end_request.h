// The program's end, asked for from whichever thread: the window's close
// (the GUI thread) or a signal (the signal thread), in either order.
//
// The first request fixes the deadline by which the lines still waiting
// for standard output are given up, `patience` from then, and stops all
// further work (`stopWork`, called once). Every later request, from any
// thread, gets the same deadline and stops nothing more: the lines get
// `patience` in all, however many roads lead to the end.
#pragma once

#include <chrono>
#include <mutex>

class EndRequest {
  public:
    EndRequest(std::chrono::milliseconds patience, void (*stopWork)());

    std::chrono::steady_clock::time_point request() noexcept;

  private:
    const std::chrono::milliseconds patience_;
    void (*const stopWork_)();
    std::once_flag first_;
    std::chrono::steady_clock::time_point deadline_;
};
