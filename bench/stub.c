/* Stands in for systemctl and sudo. Appends one line to $BENCH_STUB_DIR/log:
 *   NAME START_NS END_NS ARGS...   (CLOCK_MONOTONIC)
 * Files in $BENCH_STUB_DIR steer it: sleep_each_ms delays every run;
 * sleep_once_ms delays only the run that manages to unlink it, which first
 * logs "begin NAME START_NS". Exits 0. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long read_ms(const char *path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    char text[32] = {0};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    return got > 0 ? strtol(text, NULL, 10) : 0;
}

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

static void append(const char *log, const char *line, size_t length) {
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    if (write(fd, line, length) < 0) {
    }
    close(fd);
}

int main(int argc, char **argv) {
    const long long start = now_ns();
    const char *dir = getenv("BENCH_STUB_DIR");
    if (!dir) return 0;
    const char *name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    char path[4096], log[4096], line[8192];
    snprintf(log, sizeof log, "%s/log", dir);

    snprintf(path, sizeof path, "%s/sleep_once_ms", dir);
    const long once = read_ms(path);
    if (once > 0 && unlink(path) == 0) {
        const int n = snprintf(line, sizeof line, "begin %s %lld\n", name, start);
        append(log, line, (size_t)n);
        sleep_ms(once);
    }
    snprintf(path, sizeof path, "%s/sleep_each_ms", dir);
    const long each = read_ms(path);
    if (each > 0) sleep_ms(each);

    int n = snprintf(line, sizeof line, "%s %lld %lld", name, start, now_ns());
    for (int i = 1; i < argc && n < (int)sizeof line - 2; ++i)
        n += snprintf(line + n, sizeof line - (size_t)n - 1, " %s", argv[i]);
    if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
    line[n++] = '\n';
    append(log, line, (size_t)n);
    return 0;
}
