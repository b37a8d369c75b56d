/* Starts a program with an environment read from a file, entry for entry:
 * usage: env_launcher ENVFILE PROGRAM [ARG...]. ENVFILE holds NUL-ended
 * "NAME=value" entries, kept in order and with repeats, which no shell or
 * python mapping can pass on. SIGINT and SIGQUIT go back to their defaults,
 * since a background shell may have left them ignored. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s ENVFILE PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    FILE *file = fopen(argv[1], "rb");
    if (!file) {
        perror(argv[1]);
        return 2;
    }
    size_t size = 0, capacity = 1 << 16;
    char *text = malloc(capacity);
    size_t got;
    while (text && (got = fread(text + size, 1, capacity - size, file)) > 0) {
        size += got;
        if (size == capacity) text = realloc(text, capacity *= 2);
    }
    fclose(file);
    if (!text) return 2;
    size_t count = 0;
    for (size_t i = 0; i < size; ++i) count += text[i] == '\0';
    char **envp = calloc(count + 1, sizeof *envp);
    if (!envp) return 2;
    size_t n = 0;
    for (size_t i = 0; i < size; i += strlen(text + i) + 1) envp[n++] = text + i;
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    execve(argv[2], argv + 2, envp);
    fprintf(stderr, "execve %s: %s\n", argv[2], strerror(errno));
    return 127;
}
