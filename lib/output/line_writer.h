// Lines for standard output, written by a thread of their own.
//
// A reader that does not drain (a pipe nobody reads, a terminal paused with
// Ctrl+S) then holds up only that thread: print() never waits for the
// stream. Each line goes out whole, followed by one line feed, in one
// write where the system allows and the line is under 64 KiB, and in
// order; the lines of one print() call stay together and in order. A write
// the stream refuses (closed pipe, a terminal answering EIO) drops the rest
// of that line, as if it had gone.
//
// Memory is bounded: while the stream does not drain, lines wait in memory
// up to `queueLimit` bytes. A call that would pass it is refused whole, so
// what does come out is an unbroken run of calls, oldest first. A call made
// while nothing waits is always taken, however long.
//
// At the program's end, what waits is written out as long as the stream
// keeps taking it (see finish()).
//
// Should the system refuse a thread (a tight ulimit -v has no room for its
// stack), each call tries again, and meanwhile writes its lines itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LineWriter {
  public:
    static constexpr std::size_t defaultQueueLimit = std::size_t{64} << 20;

    // Writes to descriptor `fd`, which the writer does not own.
    explicit LineWriter(int fd, std::size_t queueLimit = defaultQueueLimit);
    // Waits until every queued line is written or refused.
    ~LineWriter();
    LineWriter(const LineWriter &) = delete;
    LineWriter &operator=(const LineWriter &) = delete;

    // Queues `lines`. False when they were refused: the queue was full, or
    // there was no memory to queue them.
    bool print(std::vector<std::string> lines) noexcept;

    // Blocks until everything queued so far has been written or refused.
    void drain();

    // The same, but gives up once the stream has taken no byte for
    // `patience`: a stream that does not drain holds the caller no longer,
    // one that drains slowly gets everything. True when nothing waits.
    bool finish(std::chrono::milliseconds patience);

  private:
    // Starts the thread unless it runs; false if the system refused it.
    bool started();
    void run();
    void writeLine(const std::string &line);
    // Nothing queued and nothing being written; call with mutex_ held.
    bool idle() const { return queue_.empty() && !busy_; }

    const int fd_;
    const std::size_t queueLimit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::string>> queue_;
    std::size_t queuedBytes_ = 0;
    bool busy_ = false;  // the thread holds an entry it is writing
    bool stopping_ = false;
    std::atomic<std::uint64_t> bytesTaken_{0};  // by the stream, so far
    std::thread thread_;
};

// The program's standard output, started on first use and never ended.
LineWriter &standardOutput();

// What the program does with its standard output just before it ends: what
// waits goes out while the stream keeps taking it, and a stream that has
// taken nothing for two seconds is left behind.
void finishStandardOutput();
