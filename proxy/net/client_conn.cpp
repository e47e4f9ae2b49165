/*
 * Moves bytes over a client connection, plain or TLS, and keeps idle connections for reuse under a
 * key. Received bytes gather in one buffer: readSome appends to it and consume advances past what
 * the caller has parsed. A connection leaves the pool through take and returns through put, which
 * starts a watch for unexpected data and arms one shared expiry timer. The watchTurn counter ties
 * a watch to a single stay in the pool, so a late handler cannot close a connection that has been
 * lent out again.
 */
#include "proxy/net/client_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "proxy/net/client_tls.hpp"

namespace qnet {

using asio::ip::tcp;
// Completion hands back the error code as part of a tuple instead of throwing it as an exception.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string endpointText(const tcp::endpoint &ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

ClientConn::ClientConn(asio::io_context &io) : sock_(io) {}
ClientConn::~ClientConn() = default;

// The TLS handshake moves sock_ into the stream, so from then on the live socket is the stream's.
tcp::socket &ClientConn::socket() { return tls ? tls->socket() : sock_; }

void ClientConn::consume(std::size_t n) {
  inPos += n;
  if (inPos == in.size()) {
    in.clear();
    inPos = 0;
  }
}

asio::awaitable<std::size_t> ClientConn::readSome(std::size_t most, error_code &ec) {
  if (closed) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  // Keep the unparsed rest at the front so the buffer does not grow without end.
  if (inPos > 0) {
    in.erase(0, inPos);
    inPos = 0;
  }
  // The buffer is grown first, read into, then cut to what arrived: with 10 unparsed bytes, most =
  // 4096 and 100 received, it goes 10, 4106, 110. Nothing may resize it during the await, because
  // the read writes straight into its memory.
  const std::size_t old = in.size();
  in.resize(old + most);
  std::size_t n = 0;
  if (tls) {
    n = co_await tls->readSome(asio::buffer(in.data() + old, most), ec);
  } else {
    auto [e, got] = co_await sock_.async_read_some(asio::buffer(in.data() + old, most), tuple);
    ec = e;
    n = got;
  }
  in.resize(old + n);
  co_return n;
}

asio::awaitable<void> ClientConn::write(std::array<asio::const_buffer, 2> bufs, error_code &ec,
                                        std::size_t &written) {
  if (closed) {
    ec = asio::error::operation_aborted;
    written = 0;
    co_return;
  }
  if (tls) {
    written = co_await tls->write(bufs, ec);
    co_return;
  }
  auto [e, n] = co_await asio::async_write(sock_, bufs, tuple);
  ec = e;
  written = n;
}

void ClientConn::close() {
  if (closed) return;
  closed = true;
  error_code ignored;
  socket().close(ignored);
}

// ---- pool ----------------------------------------------------------------------------------

std::shared_ptr<ClientConn> ClientPool::take(const std::string &key) {
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if ((*it)->key != key) continue;
    auto conn = std::move(*it);
    // A reverse iterator's base() points one element further on, so the step by next makes it name
    // the element just found.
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
  // Stamping at the moment of appending keeps idle_ sorted by age, which lets eviction and expiry
  // look at the front alone.
  conn->idleSince = std::chrono::steady_clock::now();
  watch(conn);
  idle_.push_back(std::move(conn));
  if (!timerSet_) scheduleExpiry();
}

// Waiting for readability costs no system call (no read is attempted until it is readable).
void ClientPool::watch(const std::shared_ptr<ClientConn> &conn) {
  const auto turn = ++conn->watchTurn;
  conn->socket().async_wait(tcp::socket::wait_read, [this, conn, turn](const error_code &ec) {
    // Cancelling cannot recall a handler already queued with success; the turn comparison stops
    // that one.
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
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(io_);
  timerSet_ = true;
  timer_->expires_at(idle_.front()->idleSince + kIdleTime);
  timer_->async_wait([this](const error_code &ec) {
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
