// Test helpers: a blocking raw HTTP connection to a local port, and a parsed reply.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qtest {

struct Reply {
  int status = 0;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  bool complete = false; // the body ended as framed (length reached, last chunk, or close)

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> all(std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const { return header(name).has_value(); }
};

class RawConn {
public:
  explicit RawConn(std::uint16_t port, const char *host = "127.0.0.1");
  void send(std::string_view bytes);
  // Reads one reply; `headRequest` when the request was HEAD (no body follows).
  std::optional<Reply> read(bool headRequest = false);
  // Reads until the peer closes; the bytes seen.
  std::string readAll();
  // True when the peer has closed (reads EOF within `wait`).
  bool peerClosed(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  // True when nothing at all arrives within `wait` (no bytes, no close).
  bool quietFor(std::chrono::milliseconds wait);
  boost::asio::ip::tcp::socket &socket() { return sock_; }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  std::string pending_;
};

// A loopback port that refuses connections: a listener is opened on an ephemeral port and
// closed again, so nothing listens there (unlike a fixed low port, which some host may serve).
std::uint16_t refusingPort();

// One request on a fresh connection: method, target, optional headers and body.
Reply request(std::uint16_t port, std::string_view method, std::string_view target,
              std::string_view body = {},
              const std::vector<std::pair<std::string, std::string>> &headers = {});

} // namespace qtest
