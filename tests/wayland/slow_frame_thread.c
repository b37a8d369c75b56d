/* Preloaded into the binary: every Wayland object let go off the main
 * thread is let go three seconds late (time enough for a click to come on a
 * loaded machine), and then said so on standard error, in the protocol log.
 * In Qt's Wayland plugin that thread is the one that hands the window's
 * frames back: a frame the compositor has answered stays half let go
 * meanwhile, and a close on the GUI thread can meet it so. The main thread
 * letting go of that same object meanwhile aborts at once, as the client
 * library does when the late one follows (on a program that has not ended
 * by then). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

struct wl_proxy;

static void (*real_destroy)(struct wl_proxy *);
static pthread_once_t found = PTHREAD_ONCE_INIT;
static _Atomic(struct wl_proxy *) held_back;

/* The client library comes with Qt's Wayland plugin, loaded after this
 * shim, and not into the global scope that RTLD_NEXT searches. */
static void find_the_real_one(void) {
    void *library = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (library) *(void **)&real_destroy = dlsym(library, "wl_proxy_destroy");
}

void wl_proxy_destroy(struct wl_proxy *proxy) {
    pthread_once(&found, find_the_real_one);
    if (gettid() == getpid()) {
        if (proxy == atomic_load(&held_back)) {
            static const char twice[] = "slow_frame_thread: let go twice\n";
            ssize_t written = write(STDERR_FILENO, twice, sizeof twice - 1);
            (void)written;
            abort();
        }
        real_destroy(proxy);
        return;
    }
    atomic_store(&held_back, proxy);
    const struct timespec late = {3, 0};
    nanosleep(&late, NULL);
    atomic_store(&held_back, NULL);
    real_destroy(proxy);
    static const char said[] = "slow_frame_thread: let go\n";
    ssize_t written = write(STDERR_FILENO, said, sizeof said - 1);
    (void)written;
}
