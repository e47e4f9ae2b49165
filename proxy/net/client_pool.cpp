/*
 * Holds idle client connections until they are taken again, show activity, grow too old or are
 * pushed out by newer ones. The list runs from longest idle to most recent: take searches from the
 * back, while eviction and expiry work from the front. Each stay in the pool has its own
 * readability watch, and a single timer serves the whole list.
 */
#include "proxy/net/client_pool.hpp"

#include <algorithm>

namespace qnet {

using asio::ip::tcp;

std::shared_ptr<ClientConn> ClientPool::take(const std::string &key) {
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if ((*it)->key != key) continue;
    auto conn = std::move(*it);
    idle_.erase(std::next(it).base());
    ++conn->watchTurn; // the watch still pending is no longer ours
    error_code ignored;
    conn->socket().cancel(ignored);
    conn->reused = true;
    return conn;
  }
  return nullptr;
}

void ClientPool::put(std::shared_ptr<ClientConn> conn) {
  if (shut_ || conn->closed) return;
  if (idle_.size() >= kMaxIdle) {
    idle_.front()->close();
    idle_.erase(idle_.begin());
  }
  conn->idleSince = std::chrono::steady_clock::now();
  // The watch needs conn, so it has to start before the pointer is moved into the list.
  watch(conn);
  idle_.push_back(std::move(conn));
  if (!timerSet_) scheduleExpiry();
}

// Waiting for readability costs no system call (no read is attempted until it is readable).
void ClientPool::watch(const std::shared_ptr<ClientConn> &conn) {
  const auto turn = ++conn->watchTurn;
  conn->socket().async_wait(tcp::socket::wait_read, [this, conn, turn](const error_code &ec) {
    if (ec || shut_ || conn->watchTurn != turn) return;
    // The peer closed it, or said something unasked: not reusable.
    drop(conn.get());
    conn->close();
  });
}

void ClientPool::drop(const ClientConn *conn) {
  std::erase_if(idle_, [conn](const auto &c) { return c.get() == conn; });
}

void ClientPool::scheduleExpiry() {
  if (idle_.empty() || shut_) return;
  if (!timer_) timer_ = std::make_unique<LoopTimer>(io_);
  timerSet_ = true;
  timer_->expiresAt(idle_.front()->idleSince + kIdleTime);
  timer_->asyncWait([this](const error_code &ec) {
    timerSet_ = false;
    if (ec || shut_) return;
    const auto now = std::chrono::steady_clock::now();
    // The connection the timer was set for may have been taken meanwhile. Then nothing here is
    // due, and the call below re-arms for the new front.
    while (!idle_.empty() && idle_.front()->idleSince + kIdleTime <= now) {
      ++idle_.front()->watchTurn;
      idle_.front()->close();
      idle_.erase(idle_.begin());
    }
    scheduleExpiry();
  });
}

void ClientPool::shutdown() {
  shut_ = true;
  for (auto &c : idle_) {
    // Advancing the turn makes pending watch handlers return early.
    ++c->watchTurn;
    c->close();
  }
  idle_.clear();
  timer_.reset();
}

} // namespace qnet
