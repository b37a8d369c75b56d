#include "startup/session_bus.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "process/process.h"
#include "thread/start_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds answerLimit{1000};

// Whether `address` is one autolaunch: entry: libdbus then asks
// dbus-launch where the bus is, at every connection.
bool isAutolaunch(const std::string &address) {
    DBusAddressEntry **entries = nullptr;
    int count = 0;
    if (!dbus_parse_address(address.c_str(), &entries, &count, nullptr)) return false;
    const bool autolaunch =
        count == 1 && std::strcmp(dbus_address_entry_get_method(entries[0]), "autolaunch") == 0;
    dbus_address_entries_free(entries);
    return autolaunch;
}

// What libdbus allocates, freed by dbus_free.
struct DBusFree {
    void operator()(char *text) const { dbus_free(text); }
};
using DBusText = std::unique_ptr<char, DBusFree>;

// The address of the bus `connection` reached, as a local socket's address
// with the bus's id; empty where it cannot be told (another transport, an
// abstract name with a NUL in it).
std::string reachedAddress(DBusConnection *connection) {
    int socket = -1;
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (!dbus_connection_get_socket(connection, &socket) ||
        getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
        peer.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) + 1)
        return {};
    std::string name(peer.sun_path, length - offsetof(sockaddr_un, sun_path));
    std::string key = "unix:path=";
    if (name.front() == '\0') {
        key = "unix:abstract=";
        name.erase(0, 1);
        if (name.find('\0') != std::string::npos) return {};
    } else {
        name.resize(std::strlen(name.c_str()));
    }
    const DBusText escapedName(dbus_address_escape_value(name.c_str()));
    const DBusText id(dbus_connection_get_server_id(connection));
    const DBusText escapedId(id ? dbus_address_escape_value(id.get()) : nullptr);
    if (!escapedName || !escapedId) return {};
    return key + escapedName.get() + ",guid=" + escapedId.get();
}

struct Judged {
    BusVerdict verdict;
    std::string launched;  // an autolaunched bus that answered: where it is
};

// Opens a private connection and says Hello, as Qt's first use of the bus
// does; blocks as long as libdbus does.
Judged openAndRegister(const std::string &address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *connection = dbus_connection_open_private(address.c_str(), &error);
    if (!connection) {
        dbus_error_free(&error);
        return {BusVerdict::refused, {}};
    }
    // A bus that goes away must not end the program.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // Hello's own timeout is far beyond the judge's limit: an error that
    // comes in time is the bus refusing or closing, not being silent.
    Judged judged{BusVerdict::answered, {}};
    if (!dbus_bus_register(connection, &error)) {
        judged.verdict = BusVerdict::refused;
        dbus_error_free(&error);
    } else if (isAutolaunch(address)) {
        try {
            judged.launched = reachedAddress(connection);
        } catch (const std::bad_alloc &) {
            // Qt then asks dbus-launch again, as it would have.
        }
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return judged;
}

// Shared by the calling thread and the judge's threads; whichever ends last
// frees it, so a judge left blocked on a silent bus touches only this.
struct Judging {
    std::string address;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<BusVerdict> verdict;
    std::string launched;   // see Judged
    pid_t judgeThread = 0;  // its task id, once it runs
    bool standInReleased = false;
};

using SharedJudging = std::shared_ptr<Judging>;

void judge(const SharedJudging &judging) {
    {
        const std::lock_guard lock(judging->mutex);
        judging->judgeThread = gettid();
    }
    Judged judged = openAndRegister(judging->address);
    const std::lock_guard lock(judging->mutex);
    judging->verdict = judged.verdict;
    judging->launched = std::move(judged.launched);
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

// The verdict once given, or silent once `limit` has passed.
BusVerdict awaitVerdict(Judging &judging, std::chrono::milliseconds limit) {
    std::unique_lock lock(judging.mutex);
    judging.changed.wait_until(lock, Clock::now() + limit,
                               [&] { return judging.verdict.has_value(); });
    return judging.verdict.value_or(BusVerdict::silent);
}

// The threads of this process as the kernel counts them (and RLIMIT_NPROC
// with them); 0 where /proc cannot tell. Read with one call from the short
// stat line (its 20th field): the start-up waits on this.
int threadsNow() {
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char line[1024];
    const ssize_t got = read(fd, line, sizeof line - 1);
    close(fd);
    if (got <= 0) return 0;
    line[got] = '\0';
    // The name (field 2) may hold anything but ends at the last ')'.
    const char *field = std::strrchr(line, ')');
    for (int at = 2; field && at < 20; ++at) field = std::strchr(field + 1, ' ');
    return field ? std::atoi(field + 1) : 0;
}

// A thread that has returned still counts until the kernel has released
// it, which on a loaded machine can be after Qt asks for its own.
void awaitThreadsBackTo(int count) {
    if (count <= 0) return;
    const auto giveUp = Clock::now() + answerLimit;
    while (threadsNow() > count && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Once the toolkit's threads run, the count cannot tell the judge's end:
// its own task is watched instead, gone from /proc once released.
void awaitJudgeGone(Judging &judging) {
    pid_t thread = 0;
    {
        const std::lock_guard lock(judging.mutex);
        thread = judging.judgeThread;
    }
    if (thread <= 0) return;
    const std::string task = "/proc/self/task/" + std::to_string(thread);
    const auto giveUp = Clock::now() + answerLimit;
    while (access(task.c_str(), F_OK) == 0 && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Qt is shown the bus the judge found through dbus-launch, rather than
// run dbus-launch once more itself (a fork and exec on the way to the first
// frame, and a second answer no one judged); the commands get the address as
// the launcher set it. Where it cannot be set, Qt asks dbus-launch again.
void handOverLaunchedBus(Judging &judging) {
    std::string launched;
    {
        const std::lock_guard lock(judging.mutex);
        launched = std::move(judging.launched);
    }
    if (launched.empty()) return;
    proc::keep_launcher_setting("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", launched.c_str(), 1);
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

std::string sessionBusAddress() {
    if (const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return address;
    // libdbus's own fallback: the user's bus in the runtime folder, if it is
    // a socket of this user's.
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR")) {
        const std::string path = std::string(runtime) + "/bus";
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0 && status.st_uid == getuid() &&
            S_ISSOCK(status.st_mode)) {
            char *escaped = dbus_address_escape_value(path.c_str());
            if (escaped) {
                std::string address = std::string("unix:path=") + escaped;
                dbus_free(escaped);
                return address;
            }
        }
    }
    return "autolaunch:";
}

BusVerdict judgeBus(const std::string &address, std::chrono::milliseconds limit) {
    auto judging = std::make_shared<Judging>();
    judging->address = address;
    // Without a thread to judge on, nothing says the bus would answer.
    if (startWith(judge, judging)) return BusVerdict::silent;
    return awaitVerdict(*judging, limit);
}

// Qt's display event reader, its D-Bus connection and the one worker of its
// pool (see display.h).
constexpr int threadsQtNeeds = 3;

namespace {

// The judging started by startJudgingTheSessionBus(), until its verdict is
// taken; GUI thread only.
struct StartedJudging {
    SharedJudging judging;
    Clock::time_point started;
};
std::optional<StartedJudging> started;

}  // namespace

void startJudgingTheSessionBus() {
    if (started) return;
    dbus_threads_init_default();
    auto judging = std::make_shared<Judging>();
    judging->address = sessionBusAddress();
    const int threadsBefore = threadsNow();
    const Clock::time_point now = Clock::now();

    // Stand-ins for all but one of the threads Qt needs; the judge is the last.
    for (int held = 1; held < threadsQtNeeds; ++held)
        if (const std::error_code error = startWith(standIn, judging)) cannotStart(error);
    const std::error_code error = startWith(judge, judging);
    release(*judging);
    if (error) cannotStart(error);
    // The judge may still be at work; the stand-ins must be gone.
    awaitThreadsBackTo(threadsBefore + 1);
    started = StartedJudging{std::move(judging), now};
}

void leaveOutASilentSessionBus() {
    startJudgingTheSessionBus();
    const StartedJudging judged = std::move(*started);
    started.reset();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        answerLimit - (Clock::now() - judged.started));
    const BusVerdict verdict =
        awaitVerdict(*judged.judging, std::max(left, std::chrono::milliseconds::zero()));
    // A judge still waiting on a silent bus keeps its thread.
    if (verdict != BusVerdict::silent) {
        awaitJudgeGone(*judged.judging);
        handOverLaunchedBus(*judged.judging);
        return;
    }

    // For Qt only: the commands get both as the launcher set them.
    proc::keep_launcher_setting("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    proc::keep_launcher_setting("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    if (setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1) != 0) {
        writeError("tolmeran: cannot start: the session bus (" + judged.judging->address +
                   ") did not answer within 1 s, and it cannot be left out\n");
        _exit(1);
    }
    writeError("tolmeran: the session bus (" + judged.judging->address +
               ") did not answer within 1 s: going on without it, and without "
               "accessibility\n");
}
