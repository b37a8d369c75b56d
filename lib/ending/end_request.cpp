#include "ending/end_request.h"

EndRequest::EndRequest(std::chrono::milliseconds patience, void (*stopWork)())
    : patience_(patience), stopWork_(stopWork) {}

std::chrono::steady_clock::time_point EndRequest::request() noexcept {
    // call_once also orders the deadline's write before every later read.
    std::call_once(first_, [this] {
        deadline_ = std::chrono::steady_clock::now() + patience_;
        stopWork_();
    });
    return deadline_;
}
