#include "client/pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qnet {

using asio::ip::tcp;

asio::awaitable<std::shared_ptr<ClientConn>> ClientPool::take(const std::string &key) {
  for (;;) {
    auto it =
        std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto &c) { return c->key == key; });
    if (it == idle_.rend()) co_return nullptr;
    auto conn = std::move(*it);
    idle_.erase(std::next(it).base());
    // The peer may have closed the connection or spoken unasked, the loop not having run the
    // watch's completion yet (the readiness queued, or in the kernel and not yet polled), and
    // cancelling the watch now would hide it. Two turns through the loop's queue: the first
    // lets a poll for readiness run, the second what that poll (or an earlier one) queued. No
    // system call of our own; bytes that arrive later are the race every client has (an
    // idempotent request that gets no answer byte on a reused connection is sent again).
    for (int turn = 0; turn < 2 && !conn->spoke; ++turn)
      co_await asio::post(io_, asio::use_awaitable);
    if (conn->spoke || conn->closed || shut_) {
      conn->close();
      continue;
    }
    ++conn->watchTurn; // the watch still pending is no longer ours
    error_code ignored;
    conn->socket().cancel(ignored);
    conn->reused = true;
    co_return conn;
  }
}

void ClientPool::put(std::shared_ptr<ClientConn> conn) {
  if (shut_ || conn->closed) return;
  if (idle_.size() >= kMaxIdle) {
    idle_.front()->close();
    idle_.erase(idle_.begin());
  }
  conn->idleSince = std::chrono::steady_clock::now();
  watch(conn);
  idle_.push_back(std::move(conn));
  if (!timerSet_) scheduleExpiry();
}

// The watch peeks at one byte. A wait for readiness alone would miss bytes that came after
// the exchange's last read was tried but before the watch began (the reactor reports each
// arrival once, and one reported while nothing waited is not reported again). The peek is tried
// at once (one system call per connection put back), then waits.
void ClientPool::watch(const std::shared_ptr<ClientConn> &conn) {
  const auto turn = ++conn->watchTurn;
  conn->spoke = false;
  conn->socket().async_receive(asio::buffer(conn->peek), tcp::socket::message_peek,
                               [this, conn, turn](const error_code &ec, std::size_t) {
                                 if (ec == asio::error::operation_aborted ||
                                     conn->watchTurn != turn)
                                   return;
                                 // The peer closed it, or said something unasked: not reusable.
                                 conn->spoke = true;
                                 if (shut_) return;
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
    ++c->watchTurn;
    c->close();
  }
  idle_.clear();
  timer_.reset();
}

} // namespace qnet
