#include "startup/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "process/process.h"

namespace {

constexpr rlim_t ample = 64;
constexpr rlim_t needed = 16;
constexpr rlim_t usualLimit = 1024;

// Numbers below `limit` that no open descriptor holds: only those can be
// given to a new one. Counted only where the limit is small.
rlim_t freeBelow(rlim_t limit) {
    rlim_t free = 0;
    for (rlim_t fd = 0; fd < limit; ++fd)
        if (fcntl(static_cast<int>(fd), F_GETFD) == -1) ++free;
    return free;
}

rlim_t freeDescriptors(const rlimit &limits) {
    // Far more than the program could have open: plenty.
    if (limits.rlim_cur == RLIM_INFINITY || limits.rlim_cur >= usualLimit) return usualLimit;
    return freeBelow(limits.rlim_cur);
}

}  // namespace

void makeRoomForDescriptors() {
    rlimit limits{};
    if (getrlimit(RLIMIT_NOFILE, &limits) != 0) return;
    rlim_t free = freeDescriptors(limits);
    if (free >= ample) return;

    // Commands inherit a raised limit: raised only where it must be.
    if (free < needed) {
        const rlim_t raised = limits.rlim_max == RLIM_INFINITY || limits.rlim_max > usualLimit
                                  ? usualLimit
                                  : limits.rlim_max;
        if (raised > limits.rlim_cur) {
            const rlim_t given = limits.rlim_cur;
            limits.rlim_cur = raised;
            if (setrlimit(RLIMIT_NOFILE, &limits) != 0) limits.rlim_cur = given;
            free = freeDescriptors(limits);
            if (free >= ample) return;
        }
    }
    if (free < needed) {
        const std::string line = "tolmeran: cannot start: only " + std::to_string(free) +
                                 " file descriptors can be opened (ulimit -n " +
                                 std::to_string(limits.rlim_cur) + "); it needs " +
                                 std::to_string(needed) + "\n";
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
        _exit(1);
    }
    proc::keep_launcher_setting("QT_XCB_NO_MITSHM");
    setenv("QT_XCB_NO_MITSHM", "1", 0);
}
