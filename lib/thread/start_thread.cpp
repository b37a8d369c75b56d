/*
 * Runs a task on a detached POSIX thread and repeats a failed start until a deadline. The task
 * moves into a heap holder, whose pointer is the thread's argument. The new thread owns that
 * holder only if pthread_create succeeds; otherwise the task moves back to the caller, so the
 * retry loop can offer the same one again.
 */
#include "thread/start_thread.h"

#include <pthread.h>

#include <memory>
#include <new>
#include <thread>

#include "process/texts.h"

namespace {

void *runOwnedTask(void *task) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()> *>(task));
    (*owned)();
    return nullptr;
}

}  // namespace

std::error_code startDetachedThread(std::function<void()> &task) noexcept {
    // Moving a std::function never allocates: only the holder can fail.
    auto *owned = new (std::nothrow) std::function<void()>(std::move(task));
    if (!owned) return std::make_error_code(std::errc::not_enough_memory);
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, threadStackBytes);
        if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (error == 0) error = pthread_create(&thread, &attributes, runOwnedTask, owned);
        pthread_attr_destroy(&attributes);
    }
    if (error == 0) return {};
    task = std::move(*owned);  // the thread never started: the caller's again
    delete owned;
    // The pthread calls return the error number instead of setting errno, so it is wrapped as it
    // is.
    return {error, std::generic_category()};
}

std::error_code startRetrying(const ThreadSource &source, std::function<void()> &task) noexcept {
    const auto giveUp = std::chrono::steady_clock::now() + source.giveUpAfter;
    for (;;) {
        std::error_code error;
        try {
            error = source.start(task);
        } catch (const std::bad_alloc &) {  // a test's starter may allocate
            error = std::make_error_code(std::errc::not_enough_memory);
        }
        // Checked after the try, so even a giveUpAfter of zero makes one start.
        if (!error || std::chrono::steady_clock::now() >= giveUp) return error;
        std::this_thread::sleep_for(source.retryEvery);
    }
}

std::string threadFailureText(std::error_code error) {
    return "pthread_create: " + proc::errno_text(error.value());
}
