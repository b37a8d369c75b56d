#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <unordered_map>

#include "process/texts.h"

extern char **environ;

namespace proc {
namespace {

// Names the start-up changed for itself, each with its launcher's entry
// ("NAME=value", or none). Written only at start-up, before any command.
struct KeptSetting {
    std::string name;
    std::optional<std::string> entry;
};
std::vector<KeptSetting> kept_settings;

const KeptSetting *kept(std::string_view name) {
    for (const KeptSetting &setting : kept_settings)
        if (setting.name == name) return &setting;
    return nullptr;
}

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
    Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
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

// A failure for memory that ran out, its text `prefix` + ": cannot allocate
// memory". Should even that text not fit, the outcome still fails, unworded.
Outcome out_of_memory(std::initializer_list<std::string_view> prefix) noexcept {
    Outcome outcome;
    try {
        std::string what;
        for (const std::string_view part : prefix) what += part;
        outcome.failure = failed(what, ENOMEM);
    } catch (const std::bad_alloc &) {
        outcome.failure.clear();
    }
    return outcome;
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

// The environment as it stands, each name once, its last setting winning;
// the kept names as the launcher set them.
std::vector<char *> deduplicated_environment() {
    std::unordered_map<std::string_view, std::size_t> last;
    std::size_t count = 0;
    for (char **entry = environ; entry && *entry; ++entry, ++count) {
        const std::string_view text(*entry);
        last[text.substr(0, text.find('='))] = count;
    }
    std::vector<char *> out;
    out.reserve(count + kept_settings.size() + 1);
    std::size_t index = 0;
    for (char **entry = environ; entry && *entry; ++entry, ++index) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (last[name] == index && !kept(name)) out.push_back(*entry);
    }
    for (KeptSetting &setting : kept_settings)
        if (setting.entry) out.push_back(setting.entry->data());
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

// The spawn's file actions and attributes, each destroyed only if it was
// made.
class SpawnSetup {
  public:
    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
    ~SpawnSetup() {
        if (attributes_made_) posix_spawnattr_destroy(&attributes_);
        if (actions_made_) posix_spawn_file_actions_destroy(&actions_);
    }

    // The child's standard streams from `sources` (0, 1, 2 in order), no
    // other descriptor, an empty mask and the signals in `to_default` at
    // their default. Returns 0, or the error of the first call that failed.
    int describe(const int (&sources)[3], const sigset_t &to_default) {
        if (const int error = posix_spawn_file_actions_init(&actions_)) return error;
        actions_made_ = true;
        if (const int error = posix_spawnattr_init(&attributes_)) return error;
        attributes_made_ = true;
        // Sources were opened lowest-first, so no dup2 overwrites a later one.
        for (int target = 0; target < 3; ++target)
            if (const int error =
                    posix_spawn_file_actions_adddup2(&actions_, sources[target], target))
                return error;
        if (const int error =
                posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1))
            return error;
        sigset_t empty_mask;
        sigemptyset(&empty_mask);
        if (const int error = posix_spawnattr_setsigmask(&attributes_, &empty_mask)) return error;
        if (const int error = posix_spawnattr_setsigdefault(&attributes_, &to_default))
            return error;
        return posix_spawnattr_setflags(&attributes_,
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    const posix_spawn_file_actions_t *actions() const { return &actions_; }
    const posix_spawnattr_t *attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actions_made_ = false;
    bool attributes_made_ = false;
};

// A command on its way: the child and the reading end of its captured
// standard error, or why there is no child.
struct Started {
    pid_t pid = -1;
    Descriptor error_read;
    std::string failure;
};

Started not_started(std::string failure) {
    Started started;
    started.failure = std::move(failure);
    return started;
}

// Opens the child's streams and spawns `path`. Allocates, and so may throw
// std::bad_alloc, only before the child exists.
Started start(const Command &command, const std::string &path) {
    // Opened one by one, in the order of the streams, so the first failure
    // is the one reported.
    Descriptor input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) return not_started(failed("open /dev/null", errno));
    Descriptor output(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (output.get() < 0) return not_started(failed("open /dev/null", errno));
    Started started;
    Descriptor error_write;
    if (command.standard_error == StandardError::captured) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return not_started(failed("pipe2", errno));
        started.error_read = Descriptor(ends[0]);
        error_write = Descriptor(ends[1]);
    } else {
        error_write = Descriptor(open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (error_write.get() < 0) return not_started(failed("open /dev/null", errno));
    }

    std::vector<std::string> words;
    words.reserve(command.args.size() + 1);
    words.push_back(command.program);
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char *> envp = deduplicated_environment();

    SpawnSetup setup;
    const int sources[3] = {input.get(), output.get(), error_write.get()};
    int error = setup.describe(sources, signals_to_default());
    // A failed step would leave the child with the program's own streams.
    if (error == 0)
        error = posix_spawn(&started.pid, path.c_str(), setup.actions(), setup.attributes(),
                            argv.data(), envp.data());
    if (error != 0) return not_started(failed("fork/exec " + path, error));
    return started;  // error_write closes here, else the pipe never reaches end-of-file
}

// Waits for the started child and tells how it ended. Nothing throws: a
// wording that finds no memory is told as such.
Outcome finish(Started &started) {
    Outcome outcome;
    const int read_error =
        started.error_read.get() >= 0 ? drain(started.error_read.get(), outcome.captured) : 0;
    started.error_read.reset();

    siginfo_t info;
    int wait_error = 0;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED) == 0) break;
        if (errno != EINTR) {
            wait_error = errno;
            break;
        }
    }
    try {
        if (wait_error != 0) {
            outcome.failure = failed("waitid", wait_error);
            return outcome;
        }
        outcome.failure = ending_failure(info);
        if (outcome.failure.empty() && read_error != 0)
            outcome.failure = failed("read |0", read_error);
    } catch (const std::bad_alloc &) {
        outcome = out_of_memory({"waitid"});
    }
    outcome.succeeded = outcome.failure.empty();
    return outcome;
}

}  // namespace

void keep_launcher_setting(const char *name) noexcept {
    if (kept(name)) return;
    try {
        KeptSetting setting{name, std::nullopt};
        const std::size_t length = setting.name.size();
        for (char **entry = environ; entry && *entry; ++entry)
            if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
                setting.entry = *entry;  // the last one is what a command gets
        kept_settings.push_back(std::move(setting));
    } catch (const std::bad_alloc &) {
    }
}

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
    std::string path;  // set once the lookup found the file
    Started started;
    try {
        Lookup found = look_up(command.program, getenv("PATH"));
        if (!found.failure.empty()) {
            Outcome outcome;
            outcome.failure = std::move(found.failure);
            return outcome;
        }
        path = std::move(found.path);
        started = start(command, path);
    } catch (const std::bad_alloc &) {
        if (path.empty()) return out_of_memory({"exec: \"", command.program, "\""});
        return out_of_memory({"fork/exec ", path});
    }
    if (started.pid < 0) {
        Outcome outcome;
        outcome.failure = std::move(started.failure);
        return outcome;
    }
    return finish(started);
}

}  // namespace proc
