/* Preloaded into the binary: refuses thread creations with EAGAIN, as a
 * process at its thread or memory limit meets them.
 *   THREAD_REFUSAL_FROM=N   the N-th pthread_create (counting from 1) fails
 *   THREAD_REFUSAL_ONWARDS  set: so does every later one, not only the N-th
 *   THREAD_REFUSAL_COUNT=F  each call writes how many there have been to F
 * Without THREAD_REFUSAL_FROM every creation goes through (and is counted). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static atomic_long calls;

static void record(long count) {
    const char *file = getenv("THREAD_REFUSAL_COUNT");
    if (!file) return;
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char text[32];
    int length = snprintf(text, sizeof text, "%ld\n", count);
    if (length > 0) {
        ssize_t written = write(fd, text, (size_t)length);
        (void)written;
    }
    close(fd);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*run)(void *),
                   void *argument) {
    static create_fn real;
    if (!real) *(void **)&real = dlsym(RTLD_NEXT, "pthread_create");
    const long n = atomic_fetch_add(&calls, 1) + 1;
    record(n);
    const char *from = getenv("THREAD_REFUSAL_FROM");
    if (from) {
        const long first = atol(from);
        if (n == first || (n > first && getenv("THREAD_REFUSAL_ONWARDS"))) return EAGAIN;
    }
    return real(thread, attributes, run, argument);
}
