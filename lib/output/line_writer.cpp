#include "output/line_writer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <utility>

namespace {

// A blocking write to a pipe returns only once all of it is in: a long line
// goes in pieces.
constexpr std::size_t writeLimit = 64 * 1024;

std::size_t bytesOf(const std::vector<std::string> &lines) {
    std::size_t bytes = 0;
    for (const std::string &line : lines) bytes += line.size() + 1;
    return bytes;
}

}  // namespace

LineWriter::LineWriter(int fd, std::size_t queueLimit, ThreadStarter start)
    : fd_(fd), queueLimit_(queueLimit), start_(std::move(start)) {
    const std::lock_guard lock(mutex_);
    startThreadIfNone();
}

LineWriter::~LineWriter() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !threadRuns_; });
}

void LineWriter::startThreadIfNone() noexcept {
    if (threadRuns_) return;
    std::function<void()> task = [this] { run(); };
    try {
        threadRuns_ = !start_(task);
    } catch (const std::bad_alloc &) {  // a test's starter may allocate
    }
}

bool LineWriter::print(std::vector<std::string> lines) noexcept {
    const std::size_t bytes = bytesOf(lines);
    {
        const std::lock_guard lock(mutex_);
        if (!idle() && queuedBytes_ + bytes > queueLimit_) return false;
        try {
            queue_.push_back(std::move(lines));
        } catch (const std::bad_alloc &) {
            return false;
        }
        queuedBytes_ += bytes;
        startThreadIfNone();
    }
    changed_.notify_all();
    return true;
}

void LineWriter::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return idle(); });
}

bool LineWriter::finishBy(std::chrono::steady_clock::time_point deadline) noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        startThreadIfNone();
        // Without a thread, look again for one as the retry policy says.
        const auto until =
            threadRuns_ ? deadline
                        : std::min(deadline, std::chrono::steady_clock::now() + threadRetryEvery);
        if (changed_.wait_until(lock, until, [this] { return idle(); })) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

void LineWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;
        const std::vector<std::string> entry = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        for (const std::string &line : entry) writeLine(line);
        lock.lock();
        busy_ = false;
        queuedBytes_ -= bytesOf(entry);
        changed_.notify_all();
    }
    // Told under the lock: once it is released, the writer may be gone.
    threadRuns_ = false;
    changed_.notify_all();
}

// The line and its line feed in one call, a long line in calls of at most
// `writeLimit` bytes; a short write goes on from where it stopped, so
// nothing of this program comes between the pieces.
void LineWriter::writeLine(const std::string &line) {
    static const char lineFeed = '\n';
    const std::size_t total = line.size() + 1;
    std::size_t done = 0;
    while (done < total) {
        iovec pieces[2];
        int count = 0;
        const std::size_t rest = line.size() - std::min(done, line.size());
        if (rest > 0)
            pieces[count++] = {const_cast<char *>(line.data() + done), std::min(rest, writeLimit)};
        if (rest < writeLimit) pieces[count++] = {const_cast<char *>(&lineFeed), 1};
        const ssize_t written = writev(fd_, pieces, count);
        if (written >= 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (errno == EINTR) continue;
        // Someone made the stream non-blocking: wait for room as a blocking
        // write would.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready{fd_, POLLOUT, 0};
            if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return;
    }
}

LineWriter &standardOutput() {
    // Never destroyed: the program ends with _exit, and a stream that never
    // drains must not hold up the end.
    static LineWriter *const writer = new LineWriter(STDOUT_FILENO);
    return *writer;
}
