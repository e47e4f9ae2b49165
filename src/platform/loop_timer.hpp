// A one-shot timer of one event loop, on a kernel timer of its own that is armed only while
// something waits. Asio's timers share one kernel timer per loop which, once any of them has
// been used, asio re-arms every five minutes for good (to notice clock changes): a service that
// has had a single request would then never let the processor sleep for longer than that.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#if !defined(_WIN32)
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "platform/asio.hpp"
#include <chrono>
#include <optional>
#include <utility>

namespace qnet {

class LoopTimer {
public:
  using Clock = std::chrono::steady_clock;
  explicit LoopTimer(asio::io_context &ctx);
  LoopTimer(const LoopTimer &) = delete;
  LoopTimer &operator=(const LoopTimer &) = delete;

  // When the next wait ends; set before every wait (a wait without it may never end). A time
  // already past ends the wait at once.
  void expiresAt(Clock::time_point t);
  void expiresAfter(Clock::duration d);

  // Completes with success once the time set has come, or with operation_aborted on cancel().
  template <typename Token> auto asyncWait(Token &&token) {
#if defined(_WIN32)
    return timer_.async_wait(std::forward<Token>(token));
#else
    if (fallback_) return fallback_->async_wait(std::forward<Token>(token));
    return fd_.async_wait(asio::posix::descriptor_base::wait_read, std::forward<Token>(token));
#endif
  }

  // Disarms the timer and ends a pending wait.
  void cancel();

private:
#if defined(_WIN32)
  // Windows: Asio's own timer (its completion port has no descriptor to wait on).
  asio::steady_timer timer_;
#else
  void set(Clock::duration d, bool absolute);

  // The kernel timer as the loop waits on it (a timerfd here); the system's file sets it.
  asio::posix::stream_descriptor fd_;
  // Without a descriptor to spare (the process is at its limit), an Asio timer does the job.
  std::optional<asio::steady_timer> fallback_;
#endif
};

} // namespace qnet
