// One send without waiting, shared by the server's replies and the client's requests: most of
// them fit in the socket's send buffer, and a trip through the event loop costs more than the
// rest of a small exchange.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cstddef>

namespace qnet {

// Sends what the socket (in non-blocking mode) takes right now and moves `bufs` past it. `ec` is
// set only by a failure other than a full socket. Returns the bytes sent.
template <std::size_t N>
std::size_t sendNow(boost::asio::ip::tcp::socket &sock,
                    std::array<boost::asio::const_buffer, N> &bufs, boost::system::error_code &ec) {
  const std::size_t sent = sock.write_some(bufs, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
  std::size_t skip = sent;
  for (auto &b : bufs) {
    const std::size_t k = std::min(skip, b.size());
    b += k;
    skip -= k;
  }
  return sent;
}

} // namespace qnet
