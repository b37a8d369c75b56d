#include "output/line_writer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

namespace {

// A blocking write to a pipe returns only once all of it is in: a long line
// goes in pieces, so that how far the stream has taken it shows (see finish).
constexpr std::size_t writeLimit = 64 * 1024;

std::size_t bytesOf(const std::vector<std::string> &lines) {
    std::size_t bytes = 0;
    for (const std::string &line : lines) bytes += line.size() + 1;
    return bytes;
}

}  // namespace

LineWriter::LineWriter(int fd, std::size_t queueLimit) : fd_(fd), queueLimit_(queueLimit) {
    started();
}

LineWriter::~LineWriter() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool LineWriter::started() {
    const std::lock_guard lock(mutex_);
    if (thread_.joinable()) return true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

bool LineWriter::print(std::vector<std::string> lines) noexcept {
    if (!started()) {
        for (const std::string &line : lines) writeLine(line);
        return true;
    }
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
    }
    changed_.notify_all();
    return true;
}

void LineWriter::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return idle(); });
}

bool LineWriter::finish(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const std::uint64_t before = bytesTaken_.load();
        if (changed_.wait_for(lock, patience, [this] { return idle(); })) return true;
        if (bytesTaken_.load() == before) return false;
    }
}

void LineWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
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
            bytesTaken_ += static_cast<std::uint64_t>(written);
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

void finishStandardOutput() { standardOutput().finish(std::chrono::seconds(2)); }
