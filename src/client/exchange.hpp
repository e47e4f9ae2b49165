// Inside the outbound client: the loop's client state, and one exchange (the request, its
// redirects, the answer being read, their time limit) with the steps of one request on the
// wire: dial (proxy, TLS), write, read the head, read the body.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "client/answer.hpp"
#include "client/client.hpp"
#include "client/conn.hpp"
#include "client/errors.hpp"
#include "client/gzip.hpp"
#include "client/pool.hpp"
#include "client/proxy_env.hpp"
#include "client/tls.hpp"
#include "platform/lookup.hpp"
#include "platform/sweeper.hpp"
#include "url/url.hpp"

namespace qnet {

struct Client::Impl {
  explicit Impl(asio::io_context &io) : io(io), sweeper(io), pool(io) {}
  asio::io_context &io;
  Sweeper sweeper;
  ClientPool pool;
  std::unique_ptr<TlsContexts> tls;     // made by the first https exchange
  std::optional<ProxySettings> proxies; // none: the environment's
  bool shut = false;
};

// Where a URL's host leads: the name or address to dial, and the port.
struct Place {
  std::string host;     // decoded, no brackets; an international name in its ASCII form
  bool renamed = false; // the name was international
  std::string badName;  // why an international name has no ASCII form
  std::string port;     // digits
  std::string hostPort; // host:port to dial ([v6]:port)
};

const std::string *findField(const FieldList &h, std::string_view name);
// The URL's host for the Host field: as written, without an empty port.
std::string hostField(std::string_view host);

// One exchange: the request, its redirects, the answer being read, and their time limit.
struct Exchange {
  Exchange(Client::Impl &im, ClientRequest r)
      : im(im), req(std::move(r)), deadline(im.sweeper, &Exchange::expire, this) {}
  ~Exchange();
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  static void expire(void *self) {
    auto *ex = static_cast<Exchange *>(self);
    ex->lookup.cancel();
    if (ex->conn) ex->conn->close();
  }

  [[nodiscard]] ClientError fail(std::string cause) const {
    if (headDone)
      return ClientError{deadline.timedOut() ? std::string(cause::kBodyTimeout) : std::move(cause),
                         deadline.timedOut(), true};
    if (deadline.timedOut()) cause = cause::kHeadTimeout;
    return ClientError{
        fmt::format("{} {}: {}", methodWord(req.method), quote(redactURL(urlText)), cause),
        deadline.timedOut(), false};
  }

  asio::awaitable<std::optional<std::string>> roundTrip();
  asio::awaitable<std::optional<std::string>> dial(const Place &place,
                                                   std::optional<ProxyChoice> proxy);
  asio::awaitable<std::optional<std::string>> throughProxy(const Place &place,
                                                           const ProxyChoice &proxy);
  asio::awaitable<std::optional<std::string>> readHead(bool &nothingRead);
  // The next raw body piece (before decoding); empty with `end` at the end.
  asio::awaitable<std::optional<std::string>> readRaw(std::string &piece, bool &end);
  void bodyEnded();
  void settleHead();

  Client::Impl &im;
  ClientRequest req;
  Deadline deadline;

  // The current hop.
  std::string method;
  std::string_view body; // the request's own (not copied); empty once a redirect drops it
  ParsedURL url;
  std::string urlText; // as written back, for texts and url()
  int requests = 0;
  std::string head; // the request head on the wire

  std::shared_ptr<ClientConn> conn;
  NameLookup lookup;
  AnswerHead answer;
  std::optional<AnswerParser> parser;
  std::size_t headBytes = 0; // the answer head's size (its trailer shares the head limit)
  bool askedGzip = false;
  // Set once a redirect leads away from the first host and its subdomains: the caller's
  // credentials and cookies stay behind from then on.
  bool stripSensitive = false;
  bool headDone = false;
  bool ended = false;
  std::optional<ClientError> bodyError;
  std::unique_ptr<GzipReader> gzip;
};

} // namespace qnet
