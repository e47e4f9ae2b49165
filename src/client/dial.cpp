#include "client/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "client/answer_reader.hpp"
#include "client/errors.hpp"
#include "client/host.hpp"
#include "client/self_target.hpp"
#include "client/socks.hpp"
#include "client/tls.hpp"
#include "http/headers.hpp"
#include "platform/lookup.hpp"
#include "platform/sweeper.hpp"

namespace qnet {

using asio::ip::tcp;

namespace {

Result<Place> placeOfHost(std::string_view hostField, std::string_view scheme) {
  const HostPort hp = splitHost(hostField);
  HostName name = hostName(hp);
  Place p;
  p.host = std::move(name.name);
  p.renamed = name.renamed;
  p.badName = std::move(name.badName);
  if (hp.port.empty()) {
    p.port = scheme == "https" ? "443" : "80";
  } else {
    const auto n = parseInt64(hp.port);
    if (!n || *n > 65535 || hp.port.front() == '+' || hp.port.front() == '-')
      return fail(fmt::format("dial tcp: address {}: invalid port", hp.port));
    p.port = hp.port;
  }
  p.hostPort = p.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", p.host, p.port)
                                                     : fmt::format("{}:{}", p.host, p.port);
  return p;
}

// The steps on a connection made to a proxy: TLS to it (https), then a SOCKS5 handshake or an
// HTTP tunnel for https targets (http targets through an HTTP proxy need neither).
asio::awaitable<Status> throughProxy(ClientConn &conn, const DialPlan &plan,
                                     const Deadline &deadline, TlsContexts &tls) {
  const ProxyChoice &proxy = *plan.proxy;
  const Place &place = plan.place;
  if (proxy.scheme == "https") {
    const auto pp = placeOfHost(proxy.host, "");
    if (auto s = co_await tls.handshake(conn, pp ? pp->host : proxy.host, plan.caFile); !s)
      co_return fail("proxyconnect tcp: " + s.error());
  }
  if (proxy.scheme == "socks5" || proxy.scheme == "socks5h")
    co_return co_await socksConnect(conn, proxy, place.host, place.port, place.hostPort);
  if (!plan.https) co_return Status();
  // A tunnel through the proxy.
  std::string connect = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", place.hostPort);
  if (!proxy.auth.empty()) connect += "Proxy-Authorization: " + proxy.auth + "\r\n";
  connect += "\r\n";
  const Moved sent = co_await conn.write({asio::buffer(connect), asio::const_buffer()});
  if (sent.ec) co_return fail(cause::io("write", conn.local(), conn.remote(), sent.ec));
  AnswerReader reply;
  if (auto s = co_await reply.readHead(conn, false, deadline); !s) co_return s;
  const int status = reply.head.status;
  if (status != 200) {
    // The reason alone, as the reference reports a refused tunnel.
    co_return fail(
        std::string(statusText(status).empty() ? "unknown status code" : statusText(status)));
  }
  // The target speaks first only inside TLS: bytes before the handshake are not its own.
  if (conn.holdsUnread())
    co_return fail("proxyconnect tcp: unexpected data after CONNECT response");
  co_return Status();
}

} // namespace

Result<Place> placeOf(const ParsedURL &u) { return placeOfHost(u.host, u.scheme); }

asio::awaitable<Status> dial(asio::io_context &io, ClientConn &conn, const DialPlan &plan,
                             NameLookup &lookup, const Deadline &deadline, TlsContexts &tls) {
  const ProxyChoice *proxy = plan.proxy;
  std::string host = plan.place.host;
  std::string port = plan.place.port;
  if (proxy) {
    auto pp = placeOfHost(proxy->host, "");
    if (!pp) co_return fail("proxyconnect tcp: " + pp.error());
    host = pp->host;
    port = pp->port;
  }
  std::vector<tcp::endpoint> endpoints;
  // (A classic numeric form, "127.1", names no host: the system's resolver would take it.)
  if (oddNumericHost(host)) co_return fail(cause::lookup(host, {}));
  if (const auto addr = hostAddress(host)) {
    endpoints.emplace_back(*addr, static_cast<unsigned short>(std::stoi(port)));
  } else {
    auto found = co_await lookup.run(io, host, port);
    if (found.error || found.endpoints.empty()) {
      const auto why = cause::lookup(host, found.error);
      co_return fail(proxy ? "proxyconnect tcp: " + why : why);
    }
    endpoints = std::move(found.endpoints);
    // A redirect to a name that leads back into this service is refused like its address.
    if (!proxy && plan.selfPort != 0 &&
        std::any_of(endpoints.begin(), endpoints.end(), [&](const tcp::endpoint &e) {
          return e.port() == plan.selfPort && loopbackAddress(e.address());
        }))
      co_return fail(std::string(cause::kSelfRedirect));
  }
  std::optional<std::string> first; // the first address's failure
  for (const auto &ep : endpoints) {
    auto &s = conn.socket();
    error_code oec;
    if (s.is_open()) s.close(oec);
    s.open(ep.protocol(), oec);
    if (!oec) {
      auto [cec] = co_await s.async_connect(ep, tuple);
      oec = cec;
    }
    if (!oec) {
      first.reset();
      break;
    }
    if (!first) first = cause::connect(endpointText(ep), oec);
    if (deadline.timedOut()) break;
  }
  if (first) co_return fail(proxy ? "proxyconnect tcp: " + *first : *first);
  auto &s = conn.socket();
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.non_blocking(true, ignored); // writes try at once and never block the loop
  conn.nameEnds();

  if (proxy) {
    if (auto st = co_await throughProxy(conn, plan, deadline, tls); !st) co_return st;
  }
  if (plan.https) co_return co_await tls.handshake(conn, plan.place.host, plan.caFile);
  co_return Status();
}

} // namespace qnet
