// Time limits of one event loop's connections, enforced by a sweep over them rather than by a
// kernel timer per operation (re-arming a timer for every read and write cost more than the
// rest of a small request). The sweep runs only while some limit is armed: a loop with nothing
// pending has no timer at all, so an idle service never wakes up.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/asio.hpp"
#include "platform/loop_timer.hpp"

namespace qnet {

class Sweeper;

// One connection's limit. `expire(ctx)` runs on the loop once the limit has passed while armed
// (typically it cancels the connection's pending operations).
class Deadline {
public:
  using Clock = std::chrono::steady_clock;
  Deadline(Sweeper &sweeper, void (*expire)(void *), void *ctx);
  ~Deadline();
  Deadline(const Deadline &) = delete;
  Deadline &operator=(const Deadline &) = delete;

  // Arms the limit `d` from now; clears timedOut.
  void arm(std::chrono::milliseconds d);
  void disarm();
  [[nodiscard]] bool timedOut() const { return timedOut_; }

private:
  friend class Sweeper;
  Sweeper &sweeper_;
  void (*expire_)(void *);
  void *ctx_;
  Clock::time_point at_;
  // The sweeper's list of its deadlines runs through them: joining it allocates nothing.
  Deadline *prev_ = nullptr;
  Deadline *next_ = nullptr;
  bool armed_ = false;
  bool timedOut_ = false;
};

// The loop's connections (and their deadlines) may outlive the timer: they are destroyed with
// the loop's context, so a loop declares its sweeper before its context and calls shutdown()
// while the context still stands (the timer goes first, the registry last).
class Sweeper {
public:
  explicit Sweeper(asio::io_context &ctx) : ctx_(ctx) {}
  Sweeper(const Sweeper &) = delete;
  Sweeper &operator=(const Sweeper &) = delete;
  // Stops the sweep and lets go of the timer (the loop is going away).
  void shutdown();

  [[nodiscard]] asio::io_context &context() const { return ctx_; }
  // Armed limits right now (for tests and the idle check).
  [[nodiscard]] std::size_t armed() const { return armed_; }

private:
  friend class Deadline;
  void armed(std::chrono::milliseconds d);
  Deadline::Clock::time_point now();
  void sweep();
  void schedule();

  asio::io_context &ctx_;
  std::unique_ptr<LoopTimer> timer_; // made on the first sweep
  Deadline *all_ = nullptr;          // every deadline of the loop, armed or not
  std::size_t armed_ = 0;
  // Limits are enforced to within an eighth of the shortest one armed so far (5 ms to 1 s).
  std::chrono::milliseconds tick_{1000};
  bool running_ = false;
  bool shut_ = false;
  Deadline::Clock::time_point now_; // when the running sweep's timer was set
};

} // namespace qnet
