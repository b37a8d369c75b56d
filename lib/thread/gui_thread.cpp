#include "thread/gui_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define TOLMERAN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLMERAN_THREAD_SANITIZER 1
#endif
#endif

#ifdef TOLMERAN_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace gui_thread {
namespace {

const QEvent::Type callType = static_cast<QEvent::Type>(QEvent::registerEventType());

// The event itself is the hand-over's token: everything the handing thread
// wrote, the event included, happens before the call runs.
void handedOver([[maybe_unused]] CallEvent *event) {
#ifdef TOLMERAN_THREAD_SANITIZER
    __tsan_release(event);
#endif
}

void takenOver([[maybe_unused]] CallEvent *event) {
#ifdef TOLMERAN_THREAD_SANITIZER
    __tsan_acquire(event);
#endif
}

// Runs the calls on the thread it lives on, the application's.
class Receiver : public QObject {
  public:
    bool event(QEvent *event) override {
        if (event->type() != callType) return QObject::event(event);
        auto *call = static_cast<CallEvent *>(event);
        takenOver(call);
        call->run();
        return true;
    }
};

// Made on first use, from whichever thread, and kept for the program's life.
Receiver *receiver() {
    static Receiver *const made = [] {
        auto *object = new Receiver;
        object->moveToThread(QCoreApplication::instance()->thread());
        return object;
    }();
    return made;
}

}  // namespace

CallEvent::CallEvent() : QEvent(callType) {}

void post(CallEvent *event) {
    Receiver *const target = receiver();
    handedOver(event);
    QCoreApplication::postEvent(target, event);
}

Bell::Bell(void (*onRing)())
    : onRing_(onRing),
      fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      notifier_(QSocketNotifier::Read) {
    // Without a descriptor the bell is mute: the call never comes.
    if (fd_ < 0) return;
    notifier_.setSocket(fd_);
    notifier_.setEnabled(true);
    connect(&notifier_, &QSocketNotifier::activated, this, &Bell::onRung);
}

Bell::~Bell() {
    if (fd_ >= 0) close(fd_);
}

void Bell::ring() const noexcept {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
}

void Bell::onRung() {
    std::uint64_t count = 0;
    if (read(fd_, &count, sizeof count) != sizeof count) return;
    // What was handed over before the ring comes first.
    QCoreApplication::sendPostedEvents(receiver(), callType);
    onRing_();
}

}  // namespace gui_thread
