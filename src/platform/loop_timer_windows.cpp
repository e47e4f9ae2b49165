/*
 * Passes each call to Asio's steady timer, where setting a new expiry also cancels a pending wait.
 */
#include "platform/loop_timer.hpp"

namespace qnet {

LoopTimer::LoopTimer(asio::io_context &ctx) : timer_(ctx) {}

void LoopTimer::expiresAt(Clock::time_point t) { timer_.expires_at(t); }

void LoopTimer::expiresAfter(Clock::duration d) { timer_.expires_after(d); }

void LoopTimer::cancel() { timer_.cancel(); }

} // namespace qnet
