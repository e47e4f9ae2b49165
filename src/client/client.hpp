// The outbound HTTP client. This folder holds, from the top down: the Client (one per event
// loop, an Asio service of that loop: the redirect policy and the time limit; client.hpp,
// exchange.hpp for one request's state), the Transport (the pool of idle connections and the
// rule for sending a request again; transport.hpp), the connection (conn.hpp), dialing (proxy
// settings from the environment in proxy_env.hpp, HTTP CONNECT, SOCKS5 in socks.hpp, TLS in
// tls.hpp; dial.hpp), the request head (request_head.hpp), the answer's reader (answer.hpp,
// answer_body.hpp, answer_reader.hpp), gzip decoding (gzip.hpp), the host splitter (host.hpp) and
// the error texts (errors.hpp). It may use http, url, base and platform; never the server.
//
// HTTP/1.1 over Asio sockets, framed by Beast, idle connections kept for reuse.
// co_await send(request) resumes once the final answer head has arrived, or with an error; the
// body is then read piece by piece, straight from the socket as the reader asks (a reader that
// falls behind holds the peer back). Only http and https are spoken. Redirects (301, 302, 303,
// 307, 308 with a Location) are followed when asked, at most 10 requests in all.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/storage_pool.hpp"
#include "http/headers.hpp"
#include "platform/asio.hpp"

namespace qnet {

class ProxySettings;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::string body; // sent whole with a declared length
  Headers headers;
  std::chrono::milliseconds timeout{0}; // whole exchange, redirects and body included; 0: none
  bool followRedirects = true;
  bool gzip = true; // ask for gzip (unless HEAD, or Accept-Encoding or Range is set) and decode it
  std::string caFile; // trusted roots for https; empty: the system's
  // The port this service was reached on (0: none): a redirect to it on loopback is refused,
  // so that a peer cannot turn the service's requests back into the service itself.
  std::uint16_t selfPort = 0;

  // As a new request, its texts' storage kept.
  void reset();
};
std::size_t heldBytes(const ClientRequest &r);

struct ClientError {
  // Shaped `Get "http://host/": <cause>`, or `parse "url": <reason>`; a failure while reading
  // the body is the cause alone ("unexpected EOF").
  std::string text;
  bool timedOut = false;
  bool afterHead = false; // the failure came while reading the body
};

class Exchange;
class Client;

// A body piece, the end of the body, or a failure.
struct BodyPiece {
  std::string data;
  bool end = false;
  std::optional<ClientError> error;
};

// The answer: final status and head; the body is read from it. Closing (destroying) it before
// the end stops the transfer.
class ClientResponse {
public:
  ClientResponse() = default;
  explicit ClientResponse(std::shared_ptr<Exchange> ex);
  ClientResponse(ClientResponse &&) noexcept;
  ClientResponse &operator=(ClientResponse &&) noexcept;
  ~ClientResponse();

  [[nodiscard]] int status() const;
  // The head as received (1xx heads and redirects followed are not included), after the
  // client's own changes: Transfer-Encoding dropped, Content-Length dropped when chunked or
  // decoded, Content-Encoding dropped when decoded, Cache-Control added for Pragma: no-cache,
  // Connection dropped from an HTTP/1.1 answer when it holds "close".
  [[nodiscard]] const Headers &headers() const;
  [[nodiscard]] const std::string *header(std::string_view name) const;
  // The URL of the request that produced this answer.
  [[nodiscard]] const std::string &url() const;

  asio::awaitable<BodyPiece> read();
  // Reads to the end or until `cap` bytes are held (then stops, truncated = true).
  struct Whole {
    std::string data;
    std::optional<ClientError> error;
    bool truncated = false;
  };
  asio::awaitable<Whole> readAll(std::size_t cap = SIZE_MAX);

private:
  std::shared_ptr<Exchange> ex_;
};

using ClientResult = std::variant<ClientResponse, ClientError>;

class Client : public asio::execution_context::service {
public:
  using key_type = Client;
  static asio::execution_context::id id; // NOLINT: Asio's service identity

  explicit Client(asio::execution_context &ctx);
  ~Client() override;

  // The client of the loop the calling coroutine runs on.
  static Client &of(const asio::any_io_executor &ex);

  // A request in this loop's storage, as a new one: one made there and sent allocates nothing
  // once the loop is warm (the storage comes back when its exchange ends).
  using HeldRequest = StoragePool<ClientRequest>::Held;
  HeldRequest request();

  asio::awaitable<ClientResult> send(HeldRequest request);
  asio::awaitable<ClientResult> send(ClientRequest request);

  // Idle connections kept (tests).
  [[nodiscard]] std::size_t idleConnections() const;
  // Proxy settings other than the environment's (tests).
  void useProxies(const ProxySettings &settings);

  struct Impl;

private:
  void shutdown() noexcept override;
  std::unique_ptr<Impl> impl_;
};

// "Get", "Post", "Head": the method with its first character as sent and the rest lower case.
std::string methodWord(std::string_view method);
// The URL with a password in it shown as "***".
std::string redactURL(std::string_view url);

} // namespace qnet
