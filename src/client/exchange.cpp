#include "client/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "client/answer_body.hpp"
#include "client/self_target.hpp"
#include "client/socks.hpp"
#include "http/headers.hpp"
#include "platform/asio.hpp"
#include "url/idna.hpp"

namespace qnet {

namespace http = boost::beast::http;
using asio::ip::tcp;
// Bytes taken from a socket at once.
constexpr std::size_t kReadSize = std::size_t{16} * 1024;
// Larger answer heads are refused.
constexpr std::size_t kHeadLimit = std::size_t{1} << 20;
// More interim (1xx) heads before the answer are refused.
constexpr int kMostInterim = 5;

const std::string *findField(const FieldList &h, std::string_view name) {
  for (const auto &[n, v] : h)
    if (iequals(n, name)) return &v;
  return nullptr;
}

std::string hostField(std::string_view host) {
  if (host.ends_with(":") && (host.find(']') == std::string_view::npos || host.ends_with("]:")))
    host.remove_suffix(1);
  return std::string(host);
}

namespace {

const ProxySettings &proxySettings() {
  static const ProxySettings s = ProxySettings::fromEnvironment();
  return s;
}

void eraseField(FieldList &h, std::string_view name) {
  std::erase_if(h, [&](const auto &f) { return iequals(f.first, name); });
}

// Headers that do not follow a redirect to another host.
bool sensitive(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Www-Authenticate") ||
         iequals(name, "Cookie") || iequals(name, "Cookie2") ||
         iequals(name, "Proxy-Authorization") || iequals(name, "Proxy-Authenticate");
}

bool idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

std::optional<Place> placeOf(const ParsedURL &u, std::string &why) {
  std::string_view h = u.host;
  std::string_view port;
  if (h.starts_with("[")) {
    const auto close = h.rfind(']');
    port = h.substr(close + 1);
    h = h.substr(1, close - 1);
  } else if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    port = h.substr(colon);
    h = h.substr(0, colon);
  }
  if (!port.empty()) port.remove_prefix(1); // ":"
  Place p;
  p.host = unescapePath(h).value_or(std::string(h));
  if (!u.host.starts_with("[")) {
    // Looked up, and named in the Host field, by its ASCII form.
    if (auto ascii = asciiHostName(p.host)) {
      p.renamed = *ascii != p.host;
      p.host = std::move(*ascii);
    } else {
      p.badName = ascii.error();
    }
  }
  if (port.empty()) {
    p.port = u.scheme == "https" ? "443" : "80";
  } else {
    const auto n = parseInt64(port);
    if (!n || *n > 65535 || port.front() == '+' || port.front() == '-') {
      why = fmt::format("dial tcp: address {}: invalid port", port);
      return std::nullopt;
    }
    p.port = port;
  }
  p.hostPort = p.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", p.host, p.port)
                                                     : fmt::format("{}:{}", p.host, p.port);
  return p;
}

} // namespace

asio::awaitable<std::optional<std::string>> Exchange::dial(const Place &place,
                                                           std::optional<ProxyChoice> proxy) {
  auto &io = im.io;
  std::string host = place.host;
  std::string port = place.port;
  if (proxy) {
    ParsedURL pu;
    pu.host = proxy->host;
    std::string why;
    auto pp = placeOf(pu, why);
    if (!pp) co_return "proxyconnect tcp: " + why;
    host = pp->host;
    port = pp->port;
  }
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(addr, static_cast<unsigned short>(std::stoi(port)));
  } else if (oddNumericHost(host)) {
    co_return cause::lookup(host, {});
  } else {
    auto found = co_await lookup.run(io, host, port);
    if (found.error || found.endpoints.empty()) {
      const auto why = cause::lookup(host, found.error);
      co_return proxy ? "proxyconnect tcp: " + why : why;
    }
    endpoints = std::move(found.endpoints);
    // A redirect to a name that leads back into this service is refused like its address.
    if (!proxy && requests > 1 && req.selfPort != 0 &&
        std::any_of(endpoints.begin(), endpoints.end(), [&](const tcp::endpoint &e) {
          return e.port() == req.selfPort && loopbackAddress(e.address());
        }))
      co_return std::string(cause::kSelfRedirect);
  }
  conn = std::make_shared<ClientConn>(io);
  std::optional<std::string> first;
  for (const auto &ep : endpoints) {
    auto &s = conn->socket();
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
  if (first) {
    conn.reset();
    co_return proxy ? "proxyconnect tcp: " + *first : *first;
  }
  auto &s = conn->socket();
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.non_blocking(true, ignored); // writes try at once and never block the loop
  conn->local = endpointText(s.local_endpoint(ignored));
  conn->remote = endpointText(s.remote_endpoint(ignored));

  if (proxy) {
    if (auto e = co_await throughProxy(place, *proxy)) co_return *e;
  }
  if (url.scheme == "https") {
    if (!im.tls) im.tls = std::make_unique<TlsContexts>();
    if (auto e = co_await im.tls->handshake(*conn, place.host, req.caFile)) co_return *e;
  }
  co_return std::nullopt;
}

// The steps on a connection made to a proxy: TLS to it (https), then a SOCKS5 handshake or an
// HTTP tunnel for https targets (http targets through an HTTP proxy need neither).
asio::awaitable<std::optional<std::string>> Exchange::throughProxy(const Place &place,
                                                                   const ProxyChoice &proxy) {
  if (proxy.scheme == "https") {
    ParsedURL pu;
    pu.host = proxy.host;
    std::string why;
    const auto pp = placeOf(pu, why);
    if (!im.tls) im.tls = std::make_unique<TlsContexts>();
    if (auto e = co_await im.tls->handshake(*conn, pp ? pp->host : proxy.host, req.caFile))
      co_return "proxyconnect tcp: " + *e;
  }
  if (proxy.scheme == "socks5" || proxy.scheme == "socks5h")
    co_return co_await socksConnect(*conn, proxy, place.host, place.port, place.hostPort);
  if (url.scheme != "https") co_return std::nullopt;
  // A tunnel through the proxy.
  std::string connect = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", place.hostPort);
  if (!proxy.auth.empty()) connect += "Proxy-Authorization: " + proxy.auth + "\r\n";
  connect += "\r\n";
  error_code wec;
  std::size_t written = 0;
  co_await conn->write({asio::buffer(connect), asio::const_buffer()}, wec, written);
  if (wec) co_return cause::io("write", conn->local, conn->remote, wec);
  bool nothing = false;
  if (auto e = co_await readHead(nothing)) co_return *e;
  if (answer.status != 200) {
    // The reason alone, as the reference reports a refused tunnel.
    co_return std::string(statusText(answer.status).empty() ? "unknown status code"
                                                            : statusText(answer.status));
  }
  parser.reset();
  // The target speaks first only inside TLS: bytes before the handshake are not its own.
  if (conn->holdsUnread())
    co_return std::string("proxyconnect tcp: unexpected data after CONNECT response");
  co_return std::nullopt;
}

// Reads one answer head (1xx interim heads skipped) and readies the parser for its body.
asio::awaitable<std::optional<std::string>> Exchange::readHead(bool &nothingRead) {
  nothingRead = true;
  std::string regular;
  int interim = 0;
  for (;;) {
    std::size_t scanned = 0;
    std::size_t end = 0;
    while ((end = findHeadEnd(conn->pending(), scanned)) == 0) {
      scanned = conn->pending().size() > 2 ? conn->pending().size() - 2 : 0;
      if (conn->pending().size() > kHeadLimit)
        co_return fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                              kHeadLimit);
      error_code ec;
      co_await conn->readSome(kReadSize, ec);
      if (ec) {
        if (deadline.timedOut()) co_return std::string(cause::kHeadTimeout);
        const bool none = conn->pending().empty();
        if (ec == asio::error::eof)
          co_return none ? std::string("EOF") : std::string(cause::kBroken) + "unexpected EOF";
        co_return cause::io("read", conn->local, conn->remote, ec);
      }
      nothingRead = false;
    }
    nothingRead = false;
    if (auto st = regularHead(conn->pending().substr(0, end), regular); !st)
      co_return std::string(cause::kBroken) + st.error();
    conn->consume(end);
    headBytes = end;
    parser.emplace(answer);
    if (method == "HEAD") parser->skip(true);
    error_code ec;
    parser->put(asio::buffer(regular), ec);
    if (ec && ec != http::error::need_more)
      co_return std::string(cause::kBroken) + "malformed HTTP response: " + ec.message();
    // Interim answers (100 Continue, 103 Early Hints) are passed over; 101 ends the exchange.
    if (answer.status >= 100 && answer.status < 200 && answer.status != 101) {
      if (++interim > kMostInterim)
        co_return std::string(cause::kBroken) + "net/http: too many 1xx informational responses";
      continue;
    }
    co_return std::nullopt;
  }
}

asio::awaitable<std::optional<std::string>> Exchange::roundTrip() {
  std::string why;
  auto place = placeOf(url, why);
  if (!place) co_return why;
  const auto &settings = im.proxies ? *im.proxies : proxySettings();
  auto proxy = settings.choose(url.scheme, place->host, place->port);
  // A name with no ASCII form is found nowhere; a proxy would be handed a Host it cannot read.
  if (!place->badName.empty()) co_return proxy ? place->badName : cause::lookup(place->host, {});
  const bool absoluteForm =
      proxy && url.scheme == "http" && (proxy->scheme == "http" || proxy->scheme == "https");
  // (Connections made with other trusted roots are not the same connections.)
  const bool tls = url.scheme == "https" || (proxy && proxy->scheme == "https");
  const std::string key = fmt::format("{}|{}|{}|{}", url.scheme, proxy ? proxy->display : "",
                                      absoluteForm ? "" : place->hostPort, tls ? req.caFile : "");

  // The request head.
  std::string target = escapedPath(url);
  if (target.empty()) target = "/";
  if (url.hasQuery) target += "?" + url.query;
  std::string host = hostField(url.host);
  if (place->renamed) {
    const auto colon = host.rfind(':');
    host = place->host + (colon == std::string::npos ? "" : host.substr(colon));
  }
  head.clear();
  head += method;
  head += ' ';
  if (absoluteForm) head += "http://" + host;
  head += target;
  head += " HTTP/1.1\r\nHost: ";
  head += host;
  head += "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    head += fmt::format("Content-Length: {}\r\n", body.size());
  // Basic credentials from the URL's user information, unless the caller's own Authorization
  // (not dropped on the way to another host) has a value.
  const std::string *own = stripSensitive ? nullptr : findField(req.headers, "Authorization");
  const bool urlCredentials = url.hasUser && (!own || own->empty());
  if (urlCredentials) head += "Authorization: " + basicAuth(url.username, url.password) + "\r\n";
  bool ownEncoding = false;
  for (const auto &[n, v] : req.headers) {
    if ((stripSensitive && sensitive(n)) || (urlCredentials && iequals(n, "Authorization")))
      continue;
    if (iequals(n, "Accept-Encoding") || iequals(n, "Range")) ownEncoding = true;
    head += n;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  askedGzip = req.gzip && !ownEncoding && method != "HEAD";
  if (askedGzip) head += "Accept-Encoding: gzip\r\n";
  if (absoluteForm && !proxy->auth.empty()) head += "Proxy-Authorization: " + proxy->auth + "\r\n";
  head += "\r\n";

  for (;;) {
    conn = co_await im.pool.take(key);
    if (deadline.timedOut()) { // (passed while it was taken: nothing would end what follows)
      if (conn) conn->close();
      conn.reset();
      co_return std::string(cause::kHeadTimeout);
    }
    if (!conn) {
      if (auto e = co_await dial(*place, proxy)) co_return e;
      conn->key = key;
    }
    error_code ec;
    std::size_t written = 0;
    co_await conn->write({asio::buffer(head), asio::buffer(body)}, ec, written);
    if (ec) {
      const bool retry = conn->reused && written == 0 && !deadline.timedOut();
      const std::string text = cause::io("write", conn->local, conn->remote, ec);
      conn->close();
      conn.reset();
      if (retry) continue; // nothing of it left: sent again on another connection
      co_return text;
    }
    bool nothingRead = false;
    auto e = co_await readHead(nothingRead);
    if (!e) co_return std::nullopt;
    const bool retry = conn->reused && nothingRead && idempotent(method) && !deadline.timedOut();
    conn->close();
    conn.reset();
    if (retry) continue; // the idle connection had been closed by the peer
    co_return e;
  }
}

Exchange::~Exchange() {
  if (!conn) return;
  // An answer left unread: when the rest of it has already arrived (a printer's short "Label
  // printed" page), it is finished here and the connection kept; otherwise the connection
  // cannot be reused.
  if (headDone && parser && !parser->is_done() && !conn->pending().empty()) {
    error_code ec;
    const auto n = parser->put(asio::buffer(conn->pending().data(), conn->pending().size()), ec);
    if (!ec) conn->consume(n);
  }
  if (headDone && parser && parser->is_done()) {
    bodyEnded();
    return;
  }
  conn->close();
}

void Exchange::bodyEnded() {
  ended = true;
  // (Bytes beyond the answer, even inside TLS, mean the peer is out of step; after a switch of
  // protocols the connection is no longer HTTP's: neither is reused.)
  const auto *connection = findField(answer.headers, "Connection");
  const bool switched = answer.status == 101 || (connection && hasToken(*connection, "upgrade"));
  if (conn && parser && parser->keep_alive() && !parser->need_eof() && !switched &&
      !conn->holdsUnread() && !im.shut) {
    conn->reused = false;
    im.pool.put(std::move(conn));
  }
  conn.reset();
}

asio::awaitable<std::optional<std::string>> Exchange::readRaw(std::string &piece, bool &end) {
  piece.clear();
  end = false;
  for (;;) {
    if (parser->is_done()) {
      end = true;
      co_return std::nullopt;
    }
    if (!conn->pending().empty()) {
      auto step = putBody(*parser, conn->pending(), piece, headBytes, kHeadLimit);
      conn->consume(step.used);
      if (step.error) co_return std::move(*step.error);
      if (!piece.empty()) co_return std::nullopt;
      if (step.used > 0) continue;
    }
    error_code ec;
    co_await conn->readSome(kReadSize, ec);
    if (!ec) continue;
    if (deadline.timedOut()) co_return std::string(cause::kBodyTimeout);
    if (ec == asio::error::eof) {
      if (parser->need_eof()) {
        error_code eec;
        parser->put_eof(eec);
        end = true;
        co_return std::nullopt;
      }
      co_return "unexpected EOF";
    }
    co_return cause::io("read", conn->local, conn->remote, ec);
  }
}

void Exchange::settleHead() {
  auto &h = answer.headers;
  if (const auto *te = findField(h, "Transfer-Encoding"); te && hasToken(*te, "chunked"))
    eraseField(h, "Content-Length");
  eraseField(h, "Transfer-Encoding");
  if (answer.version >= 11) {
    if (const auto *c = findField(h, "Connection"); c && hasToken(*c, "close"))
      eraseField(h, "Connection");
  }
  // Decoded only when asked for and when there is a body.
  const auto *cl = findField(h, "Content-Length");
  const bool noBody =
      method == "HEAD" || answer.status == 204 || answer.status == 304 || (cl && *cl == "0");
  if (askedGzip && !noBody) {
    if (const auto *ce = findField(h, "Content-Encoding"); ce && iequals(*ce, "gzip")) {
      eraseField(h, "Content-Encoding");
      eraseField(h, "Content-Length");
      gzip = std::make_unique<GzipReader>();
    }
  }
  if (const auto *p = findField(h, "Pragma");
      p && *p == "no-cache" && !findField(h, "Cache-Control"))
    h.emplace_back("Cache-Control", "no-cache");
}

} // namespace qnet
