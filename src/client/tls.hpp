// TLS for outbound connections (the online renderer): the system's TLS (platform/tls.hpp) over
// the loop's socket, made ready only when the first https exchange needs it. Host names are
// verified, SNI is sent, roots come from the system (SSL_CERT_FILE's too) or from a CA file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "base/result.hpp"
#include "client/conn.hpp"
#include "platform/asio.hpp"

namespace qnet {

class TlsStream {
public:
  virtual ~TlsStream() = default;
  virtual asio::awaitable<Moved> readSome(asio::mutable_buffer b) = 0;
  virtual asio::awaitable<Moved> write(std::array<asio::const_buffer, 2> bufs) = 0;
  virtual asio::ip::tcp::socket &socket() = 0;
  // Whether bytes that arrived are held inside, not yet read (TLS records, at any layer).
  [[nodiscard]] virtual bool holdsUnread() const = 0;
};

class TlsContexts {
public:
  TlsContexts();
  ~TlsContexts();
  TlsContexts(const TlsContexts &) = delete;
  TlsContexts &operator=(const TlsContexts &) = delete;
  // Moves the connection's socket (or its TLS stream, for TLS to a target through an https proxy)
  // into a TLS stream and shakes hands; fails with the reference's words
  // ("tls: failed to verify certificate: x509: certificate signed by unknown authority").
  asio::awaitable<Status> handshake(ClientConn &conn, const std::string &host,
                                    const std::string &caFile);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace qnet
