// The queue-drain floor: N runs of one command through proc::run, back to
// back. Prints "START_NS END_NS FAILURES" (CLOCK_MONOTONIC).
// Usage: bench_spawn_loop N PROGRAM [ARGS...]
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "process/process.h"

namespace {
long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
}  // namespace

int main(int argc, char **argv) {
    proc::prepare_signals();
    if (argc < 3) return 2;
    const long count = std::strtol(argv[1], nullptr, 10);
    proc::Command command;
    command.program = argv[2];
    for (int i = 3; i < argc; ++i) command.args.emplace_back(argv[i]);
    long failures = 0;
    const long long start = now_ns();
    for (long i = 0; i < count; ++i)
        if (!proc::run(command).succeeded) ++failures;
    const long long end = now_ns();
    std::printf("%lld %lld %ld\n", start, end, failures);
    return 0;
}
