#include "platform/sweeper.hpp"

#include <algorithm>
#include <vector>

namespace qnet {

Deadline::Deadline(Sweeper &sweeper, void (*expire)(void *), void *ctx)
    : sweeper_(sweeper), expire_(expire), ctx_(ctx), next_(sweeper.all_) {
  if (next_) next_->prev_ = this;
  sweeper_.all_ = this;
}

Deadline::~Deadline() {
  disarm();
  if (prev_)
    prev_->next_ = next_;
  else
    sweeper_.all_ = next_;
  if (next_) next_->prev_ = prev_;
}

void Deadline::arm(std::chrono::milliseconds d) {
  at_ = sweeper_.now() + d;
  timedOut_ = false;
  if (!armed_) {
    armed_ = true;
    ++sweeper_.armed_;
  }
  sweeper_.armed(d);
}

void Deadline::disarm() {
  if (!armed_) return;
  armed_ = false;
  --sweeper_.armed_;
}

void Sweeper::armed(std::chrono::milliseconds d) {
  tick_ = std::min(
      tick_, std::clamp(d / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(1000)));
  if (!running_ && !shut_) schedule();
}

Deadline::Clock::time_point Sweeper::now() {
  // While the sweep runs, its own reading serves: a limit then ends up to one tick late, within
  // the precision the sweep gives anyway, and arming costs no clock reading.
  if (running_) return now_ + tick_;
  return Deadline::Clock::now();
}

void Sweeper::schedule() {
  running_ = true;
  now_ = Deadline::Clock::now();
  if (!timer_) timer_ = std::make_unique<LoopTimer>(ctx_);
  timer_->expiresAfter(tick_);
  timer_->asyncWait([this](const boost::system::error_code &ec) {
    running_ = false;
    if (ec || shut_) return;
    sweep();
    if (armed_ > 0) schedule(); // (reads the clock again)
  });
}

void Sweeper::sweep() {
  const auto now = Deadline::Clock::now();
  // Expiring may end a connection and so remove its deadline: collect first, then expire.
  std::vector<Deadline *> due;
  for (Deadline *d = all_; d; d = d->next_)
    if (d->armed_ && d->at_ <= now) due.push_back(d);
  for (Deadline *d : due) {
    d->disarm();
    d->timedOut_ = true;
    d->expire_(d->ctx_);
  }
}

void Sweeper::shutdown() {
  shut_ = true;
  running_ = false;
  timer_.reset(); // its pending wait is abandoned with it
}

} // namespace qnet
