// How every thread of the program is started, and how a start that fails
// is tried again.
//
// Each thread is detached and gets a small stack (1 MiB): the program's
// threads wait for commands, hand texts over and write lines, which takes
// little stack, and `ulimit -v` counts a stack whole, so glibc's default of
// 8 MiB (std::thread's) cannot be had where a small one still fits.
//
// A start that fails is a value, not an exception: the system's reason
// (EAGAIN when threads or memory run out), worded by threadFailureText().
// Where the caller can wait, it is tried again every 100 ms until 10 s have
// passed since the first try (threadRetryEvery, threadGiveUpAfter: the one
// policy); a caller that must not wait (the GUI thread) tries again from a
// timer with the same numbers, and the standard output writer, which never
// gives up, at its next lines and at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

// The stack every thread of the program gets, Qt's own pool's included.
inline constexpr std::size_t threadStackBytes = 1024 * 1024;

// Starts `task` on a new detached thread with a threadStackBytes stack. If it started,
// `task` is taken and no error is returned; otherwise `task` is left as it
// was and the reason is returned. Never throws.
std::error_code startDetachedThread(std::function<void()> &task) noexcept;

// The same starter as a value, so that tests can put one of their own in
// its place.
using ThreadStarter = std::function<std::error_code(std::function<void()> &task)>;

// The retry policy: a failed start is tried again this often, and given
// up once this long has passed since the first try.
inline constexpr std::chrono::milliseconds threadRetryEvery{100};
inline constexpr std::chrono::milliseconds threadGiveUpAfter{10000};

// Where threads come from and how a failed start is tried again; tests
// shorten the times.
struct ThreadSource {
    ThreadStarter start = startDetachedThread;
    std::chrono::milliseconds retryEvery = threadRetryEvery;
    std::chrono::milliseconds giveUpAfter = threadGiveUpAfter;
};

// Starts `task` from `source`, trying again as its policy says, sleeping on
// the calling thread in between; returns the last reason if it never
// started (then `task` is still the caller's). Never throws.
std::error_code startRetrying(const ThreadSource &source, std::function<void()> &task) noexcept;

// The failure text of a thread that could not be had: "pthread_create: "
// and the error's text ("pthread_create: resource temporarily unavailable").
std::string threadFailureText(std::error_code error);
