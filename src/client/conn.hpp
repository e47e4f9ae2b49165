// One outbound connection on the wire: plain TCP, or TLS over it, with the bytes received and
// not yet parsed. It knows nothing of pools or exchanges (the transport keeps those apart).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/asio.hpp"

namespace qnet {

using boost::system::error_code;

class TlsStream; // tls.hpp

// What one read or write did: the bytes moved, and the error that stopped it (if any).
struct Moved {
  error_code ec;
  std::size_t bytes = 0;
};

class ClientConn {
public:
  explicit ClientConn(asio::io_context &io);
  ~ClientConn();
  ClientConn(const ClientConn &) = delete;
  ClientConn &operator=(const ClientConn &) = delete;

  // The TCP socket (below the TLS stream, when there is one).
  asio::ip::tcp::socket &socket();
  // Names both ends (after connecting), for error texts.
  void nameEnds();
  // "127.0.0.1:5000": the ends, for error texts.
  [[nodiscard]] const std::string &local() const { return local_; }
  [[nodiscard]] const std::string &remote() const { return remote_; }

  // Appends what arrives (at most `most` bytes) to the pending bytes; an error on failure or end.
  asio::awaitable<error_code> readSome(std::size_t most);
  // Writes all of the buffers; `bytes` counts what went out before a failure.
  asio::awaitable<Moved> write(std::array<asio::const_buffer, 2> bufs);
  // Ends the connection at once (pending operations fail).
  void close();
  [[nodiscard]] bool closed() const { return closed_; }

  // The unparsed bytes received.
  [[nodiscard]] std::string_view pending() const { return {in_.data() + inPos_, inEnd_ - inPos_}; }
  void consume(std::size_t n);
  // Whether any byte that arrived is still unread: here or inside TLS.
  [[nodiscard]] bool holdsUnread() const;

  // The TLS stream the connection speaks through (none: plain TCP); the handshake takes it (or
  // the socket) and puts a new one in its place.
  std::unique_ptr<TlsStream> takeTls();
  void useTls(std::unique_ptr<TlsStream> tls);
  [[nodiscard]] bool hasTls() const { return tls_ != nullptr; }

private:
  asio::ip::tcp::socket sock_;
  std::unique_ptr<TlsStream> tls_;
  std::string local_, remote_;
  std::string in_; // in_[inPos_, inEnd_) unparsed; the rest is room (filled once, not per read)
  std::size_t inPos_ = 0;
  std::size_t inEnd_ = 0;
  bool closed_ = false;
};

} // namespace qnet
