#include "startup/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "process/texts.h"
#include "thread/start_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds answerLimit{1000};

// One entry of an address list: its kind and its key=value pairs,
// unescaped.
struct AddressEntry {
    std::string kind;
    std::vector<std::pair<std::string, std::string>> keys;

    const std::string *value(const char *key) const {
        for (const auto &[name, value] : keys)
            if (name == key) return &value;
        return nullptr;
    }
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Values escape bytes as %XX; a malformed escape leaves the rest as it is,
// which then names no socket that exists.
std::string unescaped(const std::string &text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 &&
            hexDigit(text[i + 2]) >= 0) {
            plain += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

std::vector<AddressEntry> entries(const std::string &address) {
    std::vector<AddressEntry> list;
    for (const std::string &text : split(address, ';')) {
        const std::size_t colon = text.find(':');
        if (text.empty() || colon == std::string::npos) continue;
        AddressEntry entry{text.substr(0, colon), {}};
        for (const std::string &pair : split(text.substr(colon + 1), ',')) {
            const std::size_t equals = pair.find('=');
            if (equals == std::string::npos) continue;
            entry.keys.emplace_back(pair.substr(0, equals), unescaped(pair.substr(equals + 1)));
        }
        list.push_back(std::move(entry));
    }
    return list;
}

class Socket {
  public:
    explicit Socket(int descriptor) : fd(descriptor) {}
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    const int fd;
};

enum class Opened { connected, failed, full };

// Connects without blocking. A listener whose queue is full would hold a
// blocking connect as long as it does not accept: that counts as silent.
Opened connectUnix(const Socket &socket, const AddressEntry &entry) {
    sockaddr_un place{};
    place.sun_family = AF_UNIX;
    std::size_t length;
    if (const std::string *path = entry.value("path")) {
        if (path->empty() || path->size() >= sizeof place.sun_path) return Opened::failed;
        std::memcpy(place.sun_path, path->data(), path->size());
        length = offsetof(sockaddr_un, sun_path) + path->size() + 1;
    } else if (const std::string *name = entry.value("abstract")) {
        if (name->size() + 1 > sizeof place.sun_path) return Opened::failed;
        std::memcpy(place.sun_path + 1, name->data(), name->size());
        length = offsetof(sockaddr_un, sun_path) + 1 + name->size();
    } else {
        return Opened::failed;  // dir=, tmpdir=, runtime= only serve to listen
    }
    if (connect(socket.fd, reinterpret_cast<const sockaddr *>(&place),
                static_cast<socklen_t>(length)) == 0)
        return Opened::connected;
    return errno == EAGAIN ? Opened::full : Opened::failed;
}

// Waits for `wanted` (POLLIN or POLLOUT) until the deadline.
bool ready(int fd, short wanted, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{fd, wanted, 0};
        const int got = poll(&watched, 1, static_cast<int>(left.count()));
        if (got > 0) return true;
        if (got < 0 && errno != EINTR) return false;
    }
}

enum class Exchange { done, closed, late };

Exchange sendAll(int fd, const std::string &bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!ready(fd, POLLOUT, deadline)) return Exchange::late;
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return Exchange::closed;
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return Exchange::done;
}

// Reads until `complete(received)` holds.
template <class Complete>
Exchange receive(int fd, std::string &received, Complete complete, Clock::time_point deadline) {
    while (!complete(received)) {
        if (!ready(fd, POLLIN, deadline)) return Exchange::late;
        char buffer[256];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Exchange::closed;
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    }
    return Exchange::done;
}

std::string hex(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The bus's Hello call, marshalled little-endian: a method call with no
// body and the four header fields path, destination, interface, member.
std::string helloMessage() {
    std::string message{'l', 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    auto align = [&message](std::size_t to) {
        while (message.size() % to) message += '\0';
    };
    auto field = [&](char code, char type, const std::string &text) {
        align(8);
        message += {code, 1, type, 0};
        align(4);
        const auto length = static_cast<std::uint32_t>(text.size());
        for (int shift = 0; shift < 32; shift += 8)
            message += static_cast<char>((length >> shift) & 0xff);
        message += text;
        message += '\0';
    };
    field(1, 'o', "/org/freedesktop/DBus");
    field(6, 's', "org.freedesktop.DBus");
    field(2, 's', "org.freedesktop.DBus");
    field(3, 's', "Hello");
    const auto fields = static_cast<std::uint32_t>(message.size() - 16);
    for (int shift = 0, at = 12; shift < 32; shift += 8, ++at)
        message[static_cast<std::size_t>(at)] = static_cast<char>((fields >> shift) & 0xff);
    align(8);
    return message;
}

// Authentication as libdbus does it, then Hello: any reply to either, or
// an end of the connection, is an answer; only time running out is not.
BusVerdict converse(int fd, Clock::time_point deadline) {
    const std::string auth =
        std::string(1, '\0') + "AUTH EXTERNAL " + hex(std::to_string(geteuid())) + "\r\n";
    std::string received;
    Exchange step = sendAll(fd, auth, deadline);
    if (step == Exchange::done)
        step = receive(
            fd, received,
            [](const std::string &got) { return got.find("\r\n") != std::string::npos; }, deadline);
    if (step == Exchange::done && received.rfind("OK ", 0) == 0) {
        const std::size_t lineEnd = received.find("\r\n") + 2;
        received.erase(0, lineEnd);
        step = sendAll(fd, "BEGIN\r\n" + helloMessage(), deadline);
        // A message header's fixed part is 16 bytes.
        if (step == Exchange::done)
            step = receive(
                fd, received, [](const std::string &got) { return got.size() >= 16; }, deadline);
    }
    return step == Exchange::late ? BusVerdict::silent : BusVerdict::answered;
}

// --- Threads ----------------------------------------------------------

// Shared by the GUI thread and the two threads; whichever ends last frees it.
struct Judging {
    std::string address;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<BusVerdict> verdict;
    bool standInReleased = false;
};

using SharedJudging = std::shared_ptr<Judging>;

void judge(const SharedJudging &judging) {
    const BusVerdict verdict = judgeBus(judging->address, answerLimit);
    const std::lock_guard lock(judging->mutex);
    judging->verdict = verdict;
    judging->changed.notify_all();
}

void standIn(const SharedJudging &judging) {
    std::unique_lock lock(judging->mutex);
    judging->changed.wait(lock, [&] { return judging->standInReleased; });
}

void release(Judging &judging) {
    const std::lock_guard lock(judging.mutex);
    judging.standInReleased = true;
    judging.changed.notify_all();
}

// Starts `run` on a thread of its own with its own reference to `judging`;
// the reason, if no thread could be had.
std::error_code startWith(void (*run)(const SharedJudging &), const SharedJudging &judging) {
    try {
        std::function<void()> task = [run, judging] { run(judging); };
        return startDetachedThread(task);
    } catch (const std::bad_alloc &) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

void writeError(const std::string &text) {
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
}

[[noreturn]] void cannotStart(std::error_code error) {
    writeError("tolmeran: cannot start: the threads it needs cannot be had (" +
               threadFailureText(error) + ")\n");
    _exit(1);
}

}  // namespace

BusVerdict judgeBus(const std::string &address, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (const AddressEntry &entry : entries(address)) {
        if (entry.kind != "unix") return BusVerdict::unjudged;
        const Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (socket.fd < 0) return BusVerdict::unjudged;
        switch (connectUnix(socket, entry)) {
            case Opened::connected:
                return converse(socket.fd, deadline);
            case Opened::full:
                return BusVerdict::silent;
            case Opened::failed:
                break;  // libdbus goes on to the next entry
        }
    }
    return BusVerdict::unjudged;
}

// Qt's display event reader, its D-Bus connection and the one worker of its
// pool (see display.h).
constexpr int threadsQtNeeds = 3;

void leaveOutASilentSessionBus() {
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    auto judging = std::make_shared<Judging>();
    judging->address = address ? address : "";

    // Stand-ins for all but one of the threads Qt needs; the judge is the last.
    for (int held = 1; held < threadsQtNeeds; ++held)
        if (const std::error_code error = startWith(standIn, judging)) cannotStart(error);
    const std::error_code error = startWith(judge, judging);
    release(*judging);
    if (error) cannotStart(error);

    std::unique_lock lock(judging->mutex);
    // The judge keeps the same time limit: it ends by itself soon after.
    judging->changed.wait_until(lock, Clock::now() + answerLimit + std::chrono::milliseconds(100),
                                [&] { return judging->verdict.has_value(); });
    if (judging->verdict.value_or(BusVerdict::silent) != BusVerdict::silent) return;
    lock.unlock();

    unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    if (setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1) != 0) {
        writeError("tolmeran: cannot start: the session bus (" + judging->address +
                   ") did not answer within 1 s, and it cannot be left out\n");
        _exit(1);
    }
    writeError("tolmeran: the session bus (" + judging->address +
               ") did not answer within 1 s: going on without it, and without "
               "accessibility\n");
}
