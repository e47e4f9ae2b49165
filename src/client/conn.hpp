// One outbound connection: plain TCP, or TLS over it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/asio.hpp"
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qnet {

using boost::system::error_code;

class TlsStream; // client_tls.hpp

class ClientConn {
public:
  explicit ClientConn(asio::io_context &io);
  ~ClientConn();
  ClientConn(const ClientConn &) = delete;
  ClientConn &operator=(const ClientConn &) = delete;

  asio::ip::tcp::socket &socket();
  // Appends what arrives to `in` (at most `most` bytes); 0 with ec set on failure or end.
  asio::awaitable<std::size_t> readSome(std::size_t most, error_code &ec);
  // Writes all of the buffers; `written` counts what went out before a failure.
  asio::awaitable<void> write(std::array<asio::const_buffer, 2> bufs, error_code &ec,
                              std::size_t &written);
  // Ends the connection at once (pending operations fail).
  void close();

  // The unparsed bytes received.
  [[nodiscard]] std::string_view pending() const { return {in.data() + inPos, inEnd - inPos}; }
  void consume(std::size_t n);
  // Whether any byte that arrived is still unread: here or inside TLS.
  [[nodiscard]] bool holdsUnread() const;

  std::string key;           // what it may be reused for
  std::string local, remote; // "127.0.0.1:5000", for error texts
  std::string in; // in[inPos, inEnd) unparsed; the rest is room (filled once, not per read)
  std::size_t inPos = 0;
  std::size_t inEnd = 0;
  bool reused = false;
  bool closed = false;
  std::uint64_t watchTurn = 0; // the idle watch that is current
  bool spoke = false;          // the peer closed it or sent something while it was idle
  std::array<char, 1> peek{};  // where the idle watch peeks
  std::chrono::steady_clock::time_point idleSince;
  std::unique_ptr<TlsStream> tls;

private:
  asio::ip::tcp::socket sock_;
};

} // namespace qnet
