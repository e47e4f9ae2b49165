/*
 * Moves bytes between the caller and one socket, directly or through the TLS stream once one is
 * set. Received bytes gather in a single buffer: readSome appends, pending shows the unparsed
 * range and consume moves past it. After close, reads and writes fail with operation_aborted.
 */
#include "client/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "client/tls.hpp"
#include "http/headers.hpp"
#include "platform/send_now.hpp"

namespace qnet {

using asio::ip::tcp;
ClientConn::ClientConn(asio::io_context &io) : sock_(io) {}
ClientConn::~ClientConn() = default;

tcp::socket &ClientConn::socket() { return tls_ ? tls_->socket() : sock_; }

void ClientConn::nameEnds() {
  error_code ignored;
  local_ = endpointText(socket().local_endpoint(ignored));
  remote_ = endpointText(socket().remote_endpoint(ignored));
}

std::unique_ptr<TlsStream> ClientConn::takeTls() { return std::move(tls_); }
void ClientConn::useTls(std::unique_ptr<TlsStream> tls) { tls_ = std::move(tls); }

void ClientConn::consume(std::size_t n) {
  inPos_ += n;
  // With everything parsed, both positions return to the front and the next readSome has nothing
  // to move.
  if (inPos_ == inEnd_) inPos_ = inEnd_ = 0;
}

bool ClientConn::holdsUnread() const { return inPos_ != inEnd_ || (tls_ && tls_->holdsUnread()); }

asio::awaitable<error_code> ClientConn::readSome(std::size_t most) {
  if (closed_) co_return asio::error::operation_aborted;
  // Keep the unparsed rest at the front so the buffer does not grow without end.
  if (inPos_ > 0) {
    // The ranges may overlap, hence memmove; views taken from pending() earlier no longer hold.
    std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  // Grows only: with 4 bytes held and `most` 4096, the size becomes at least 4100.
  if (in_.size() < inEnd_ + most) in_.resize(inEnd_ + most);
  Moved got;
  if (tls_) {
    got = co_await tls_->readSome(asio::buffer(in_.data() + inEnd_, most));
  } else {
    auto [e, n] = co_await sock_.async_read_some(asio::buffer(in_.data() + inEnd_, most), tuple);
    got = {e, n};
  }
  // Counted even on an error, so bytes that came with it stay pending.
  inEnd_ += got.bytes;
  co_return got.ec;
}

asio::awaitable<Moved> ClientConn::write(std::array<asio::const_buffer, 2> bufs) {
  if (closed_) co_return Moved{asio::error::operation_aborted, 0};
  if (tls_) co_return co_await tls_->write(bufs);
  Moved out;
  if (const std::size_t total = asio::buffer_size(bufs); total > 0) {
    out.bytes = sendNow(sock_, bufs, out.ec);
    if (out.ec || out.bytes == total) co_return out;
  }
  auto [e, n] = co_await asio::async_write(sock_, bufs, tuple);
  out.ec = e;
  // Adds to sendNow's count: 300 sent there and 700 here report 1000.
  out.bytes += n;
  co_return out;
}

void ClientConn::close() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket().close(ignored);
}

} // namespace qnet
