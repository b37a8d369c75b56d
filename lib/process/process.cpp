#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>

#include "process/texts.h"

extern char **environ;

namespace proc {
namespace {

// Written once by prepare_signals(), before any thread exists.
sigset_t inherited_ignored;
bool inherited_recorded = false;

// One descriptor, closed when the run that opened it is over.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor &operator=(Descriptor &&other) noexcept {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
        return *this;
    }
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

std::string failed(std::string_view what, int error) {
    return std::string(what) + ": " + errno_text(error);
}

std::string exec_failure(std::string_view program, std::string_view why) {
    return "exec: \"" + std::string(program) + "\": " + std::string(why);
}

// "/usr//bin/./x" -> "/usr/bin/x", so the path shown in a failure reads as a
// user would write it. Only what cannot change the kernel's answer is
// tidied: ".." is left alone, for the kernel resolves it after following
// links and only through folders that exist.
std::string tidy_path(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty() || path.front() == '/') out += '/';
            out += part;
        }
        start = end + 1;
    }
    if (out.empty()) return path.front() == '/' ? "/" : ".";
    return out;
}

bool is_executable_file(const std::string &path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
    return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The environment as it stands, each name once, its last setting winning.
std::vector<char *> deduplicated_environment() {
    std::unordered_map<std::string_view, std::size_t> last;
    std::size_t count = 0;
    for (char **entry = environ; entry && *entry; ++entry, ++count) {
        const std::string_view text(*entry);
        last[text.substr(0, text.find('='))] = count;
    }
    std::vector<char *> out;
    out.reserve(count + 1);
    std::size_t index = 0;
    for (char **entry = environ; entry && *entry; ++entry, ++index) {
        const std::string_view text(*entry);
        if (last[text.substr(0, text.find('='))] == index) out.push_back(*entry);
    }
    out.push_back(nullptr);
    return out;
}

// Drains `fd` into `into` until end-of-file; returns 0 or the errno that
// stopped it.
int drain(int fd, std::string &into) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        try {
            into.append(buffer, static_cast<std::size_t>(got));
        } catch (const std::bad_alloc &) {
            return ENOMEM;
        }
    }
}

// WEXITED reports only the three ways of ending.
std::string ending_failure(const siginfo_t &info) {
    if (info.si_code == CLD_EXITED)
        return info.si_status == 0 ? "" : "exit status " + std::to_string(info.si_status);
    std::string text = "signal: " + signal_name(info.si_status);
    if (info.si_code == CLD_DUMPED) text += " (core dumped)";
    return text;
}

// Every signal back at its default in the child, but those inherited ignored
// (SIGCHLD never counts as such: see prepare_signals).
sigset_t signals_to_default() {
    sigset_t set;
    sigemptyset(&set);
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        if (number >= 32 && number < SIGRTMIN) continue;  // the C library's own
        if (inherited_recorded && sigismember(&inherited_ignored, number) == 1) continue;
        sigaddset(&set, number);
    }
    return set;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
};

}  // namespace

void prepare_signals() {
    sigemptyset(&inherited_ignored);
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGCHLD) continue;
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            sigaddset(&inherited_ignored, number);
    }
    inherited_recorded = true;
    signal(SIGCHLD, SIG_DFL);
}

Lookup look_up(std::string_view program, const char *path_variable) {
    const std::string_view path = path_variable ? path_variable : "";
    if (!path.empty()) {
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find(':', start);
            if (end == std::string_view::npos) end = path.size();
            std::string_view directory = path.substr(start, end - start);
            if (directory.empty()) directory = ".";
            const std::string candidate =
                tidy_path(std::string(directory) + "/" + std::string(program));
            if (is_executable_file(candidate)) {
                if (directory.front() != '/')
                    return {"", exec_failure(program,
                                             "cannot run executable found relative to current "
                                             "directory")};
                return {candidate, ""};
            }
            start = end + 1;
        }
    }
    return {"", exec_failure(program, "executable file not found in $PATH")};
}

Outcome run(const Command &command) {
    Outcome outcome;
    const Lookup found = look_up(command.program, getenv("PATH"));
    if (!found.failure.empty()) {
        outcome.failure = found.failure;
        return outcome;
    }

    // Opened one by one, in the order of the streams, so the first failure
    // is the one reported.
    Descriptor input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) {
        outcome.failure = failed("open /dev/null", errno);
        return outcome;
    }
    Descriptor output(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (output.get() < 0) {
        outcome.failure = failed("open /dev/null", errno);
        return outcome;
    }
    Descriptor error_write;
    Descriptor error_read;
    if (command.standard_error == StandardError::captured) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            outcome.failure = failed("pipe2", errno);
            return outcome;
        }
        error_read = Descriptor(ends[0]);
        error_write = Descriptor(ends[1]);
    } else {
        error_write = Descriptor(open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (error_write.get() < 0) {
            outcome.failure = failed("open /dev/null", errno);
            return outcome;
        }
    }

    std::vector<std::string> words;
    words.reserve(command.args.size() + 1);
    words.push_back(command.program);
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char *> envp = deduplicated_environment();

    SpawnSetup setup;
    // Sources were opened lowest-first, so no dup2 overwrites a later source.
    posix_spawn_file_actions_adddup2(&setup.actions, input.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, output.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, error_write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    const sigset_t to_default = signals_to_default();
    posix_spawnattr_setsigmask(&setup.attributes, &empty_mask);
    posix_spawnattr_setsigdefault(&setup.attributes, &to_default);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, found.path.c_str(), &setup.actions, &setup.attributes,
                                    argv.data(), envp.data());
    input.reset();
    output.reset();
    error_write.reset();  // else the pipe never reaches end-of-file
    if (spawned != 0) {
        outcome.failure = failed("fork/exec " + found.path, spawned);
        return outcome;
    }

    const int read_error = error_read.get() >= 0 ? drain(error_read.get(), outcome.captured) : 0;
    error_read.reset();

    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) == 0) break;
        if (errno != EINTR) {
            outcome.failure = failed("waitid", errno);
            return outcome;
        }
    }
    outcome.failure = ending_failure(info);
    if (outcome.failure.empty() && read_error != 0) outcome.failure = failed("read |0", read_error);
    outcome.succeeded = outcome.failure.empty();
    return outcome;
}

}  // namespace proc
