#include "platform/loop_timer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

namespace qnet {

LoopTimer::LoopTimer(asio::io_context &ctx) : fd_(ctx) {
  // CLOCK_MONOTONIC is the steady clock's.
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  boost::system::error_code ec;
  if (fd >= 0) fd_.assign(fd, ec);
  if (fd < 0 || ec) {
    if (fd >= 0 && !fd_.is_open()) ::close(fd);
    fallback_.emplace(ctx);
  }
}

void LoopTimer::set(Clock::duration d, bool absolute) {
  using namespace std::chrono;
  itimerspec when{};
  const auto s = duration_cast<seconds>(d);
  when.it_value.tv_sec = static_cast<time_t>(s.count());
  when.it_value.tv_nsec = static_cast<long>(duration_cast<nanoseconds>(d - s).count());
  // A zero or negative value would disarm it: the wait is meant to end at once then.
  if (when.it_value.tv_sec < 0 || (when.it_value.tv_sec == 0 && when.it_value.tv_nsec <= 0)) {
    when.it_value.tv_sec = 0;
    when.it_value.tv_nsec = 1;
    absolute = false;
  }
  // Setting it also clears an earlier expiry not yet read: the next wait sees only this one.
  ::timerfd_settime(fd_.native_handle(), absolute ? TFD_TIMER_ABSTIME : 0, &when, nullptr);
}

void LoopTimer::expiresAt(Clock::time_point t) {
  if (fallback_) {
    fallback_->expires_at(t);
    return;
  }
  set(t.time_since_epoch(), true);
}

void LoopTimer::expiresAfter(Clock::duration d) {
  if (fallback_) {
    fallback_->expires_after(d);
    return;
  }
  set(d, false);
}

void LoopTimer::cancel() {
  if (fallback_) {
    fallback_->cancel();
    return;
  }
  const itimerspec off{};
  ::timerfd_settime(fd_.native_handle(), 0, &off, nullptr);
  boost::system::error_code ignored;
  fd_.cancel(ignored);
}

} // namespace qnet
