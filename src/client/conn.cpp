#include "client/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

#include "client/tls.hpp"
#include "platform/asio.hpp"
#include "platform/send_now.hpp"

namespace qnet {

using asio::ip::tcp;
ClientConn::ClientConn(asio::io_context &io) : sock_(io) {}
ClientConn::~ClientConn() = default;

tcp::socket &ClientConn::socket() { return tls ? tls->socket() : sock_; }

void ClientConn::consume(std::size_t n) {
  inPos += n;
  if (inPos == inEnd) inPos = inEnd = 0;
}

bool ClientConn::holdsUnread() const { return inPos != inEnd || (tls && tls->holdsUnread()); }

asio::awaitable<std::size_t> ClientConn::readSome(std::size_t most, error_code &ec) {
  if (closed) {
    ec = asio::error::operation_aborted;
    co_return 0;
  }
  // Keep the unparsed rest at the front so the buffer does not grow without end.
  if (inPos > 0) {
    std::memmove(in.data(), in.data() + inPos, inEnd - inPos);
    inEnd -= inPos;
    inPos = 0;
  }
  if (in.size() < inEnd + most) in.resize(inEnd + most);
  std::size_t n = 0;
  if (tls) {
    n = co_await tls->readSome(asio::buffer(in.data() + inEnd, most), ec);
  } else {
    auto [e, got] = co_await sock_.async_read_some(asio::buffer(in.data() + inEnd, most), tuple);
    ec = e;
    n = got;
  }
  inEnd += n;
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
  written = 0;
  if (const std::size_t total = asio::buffer_size(bufs); total > 0) {
    written = sendNow(sock_, bufs, ec);
    if (ec || written == total) co_return;
  }
  auto [e, n] = co_await asio::async_write(sock_, bufs, tuple);
  ec = e;
  written += n;
}

void ClientConn::close() {
  if (closed) return;
  closed = true;
  error_code ignored;
  socket().close(ignored);
}

} // namespace qnet
