// Lines for standard output, written by a thread of their own.
//
// A reader that does not drain (a pipe nobody reads, a terminal paused with
// Ctrl+S) then holds up only that thread: print() never waits for the
// stream, and never writes on the calling thread. Each line goes out whole,
// followed by one line feed, in one write where the system allows and the
// line is under 64 KiB, and in order; the lines of one print() call stay
// together and in order. A write the stream refuses (closed pipe, a
// terminal answering EIO) drops the rest of that line, as if it had gone.
//
// Memory is bounded: while the stream does not drain, lines wait in memory
// up to `queueLimit` bytes. A call that would pass it is refused whole, so
// what does come out is an unbroken run of calls, oldest first. A call made
// while nothing waits is always taken, however long.
//
// The thread is started with the writer. Should the system refuse it (no
// thread or no memory left), the lines wait all the same, within the bound,
// and the start is tried again at each later call and, at the end, while
// finishBy() waits; it is never given up.
//
// At the program's end, what waits gets until a deadline (see finishBy()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "thread/start_thread.h"

class LineWriter {
  public:
    static constexpr std::size_t defaultQueueLimit = std::size_t{64} << 20;

    // Writes to descriptor `fd`, which the writer does not own, from a
    // thread that `start` gives.
    explicit LineWriter(int fd, std::size_t queueLimit = defaultQueueLimit,
                        ThreadStarter start = startDetachedThread);
    // Waits until every queued line is written or refused, and the thread
    // has ended.
    ~LineWriter();
    LineWriter(const LineWriter &) = delete;
    LineWriter &operator=(const LineWriter &) = delete;

    // Queues `lines`. False when they were refused: the queue was full, or
    // there was no memory to queue them.
    bool print(std::vector<std::string> lines) noexcept;

    // Blocks until everything queued so far has been written or refused,
    // as long as that takes. For tests: the program uses finishBy().
    void drain();

    // The same, but gives up at `deadline`, whatever the stream does. True
    // when nothing waits.
    bool finishBy(std::chrono::steady_clock::time_point deadline) noexcept;

  private:
    // Starts the thread unless it runs; call with mutex_ held.
    void startThreadIfNone() noexcept;
    void run();
    void writeLine(const std::string &line);
    // Nothing queued and nothing being written; call with mutex_ held.
    bool idle() const { return queue_.empty() && !busy_; }

    const int fd_;
    const std::size_t queueLimit_;
    const ThreadStarter start_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::string>> queue_;
    std::size_t queuedBytes_ = 0;
    bool busy_ = false;  // the thread holds an entry it is writing
    bool stopping_ = false;
    bool threadRuns_ = false;
};

// The program's standard output, never ended. Call it first at start, so
// that its thread is had while memory is plentiful.
LineWriter &standardOutput();
