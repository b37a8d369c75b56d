/* Starts a program the way an odd launcher would:
 *   env_launcher [-e ENVFILE] [-c FD]... [-i SIGNAL]... [-b SIGNAL]... -- PROGRAM [ARG...]
 * -e: the environment is read from ENVFILE, NUL-ended "NAME=value" entries
 *     kept in order and with repeats, which no shell or python mapping can
 *     pass on (without it the launcher's own is passed);
 * -c: descriptor FD is closed;
 * -i, -b: signal number SIGNAL is ignored, or blocked.
 * The exec itself keeps all of it, as a real launcher's would. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

static char **read_environment(const char *path) {
    FILE *file = fopen(path, "rb");
    if (!file) {
        perror(path);
        return NULL;
    }
    size_t size = 0, capacity = 1 << 16;
    char *text = malloc(capacity);
    size_t got;
    while (text && (got = fread(text + size, 1, capacity - size, file)) > 0) {
        size += got;
        if (size == capacity) text = realloc(text, capacity *= 2);
    }
    fclose(file);
    if (!text) return NULL;
    size_t count = 0;
    for (size_t i = 0; i < size; ++i) count += text[i] == '\0';
    char **envp = calloc(count + 1, sizeof *envp);
    if (!envp) return NULL;
    size_t n = 0;
    for (size_t i = 0; i < size; i += strlen(text + i) + 1) envp[n++] = text + i;
    return envp;
}

int main(int argc, char **argv) {
    char **envp = environ;
    int closed[16];
    size_t closing = 0;
    sigset_t blocked;
    sigemptyset(&blocked);
    int option;
    while ((option = getopt(argc, argv, "+e:c:i:b:")) != -1) {
        switch (option) {
            case 'e':
                envp = read_environment(optarg);
                if (!envp) return 2;
                break;
            case 'c':
                if (closing < sizeof closed / sizeof *closed) closed[closing++] = atoi(optarg);
                break;
            case 'i':
                signal(atoi(optarg), SIG_IGN);
                break;
            case 'b':
                sigaddset(&blocked, atoi(optarg));
                break;
            default:
                return 2;
        }
    }
    if (optind >= argc) {
        fprintf(stderr,
                "usage: %s [-e ENVFILE] [-c FD] [-i SIGNAL] [-b SIGNAL] -- PROGRAM [ARG...]\n",
                argv[0]);
        return 2;
    }
    sigprocmask(SIG_BLOCK, &blocked, NULL);
    for (size_t i = 0; i < closing; ++i) close(closed[i]);
    execve(argv[optind], argv + optind, envp);
    /* Standard error may be one of the closed ones: the status says it too. */
    fprintf(stderr, "execve %s: %s\n", argv[optind], strerror(errno));
    return 127;
}
