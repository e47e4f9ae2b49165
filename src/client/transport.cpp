#include "client/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "client/dial.hpp"
#include "client/errors.hpp"
#include "client/host.hpp"
#include "client/request_head.hpp"
#include "platform/sweeper.hpp"

namespace qnet {

using asio::ip::tcp;

namespace {

const ProxySettings &environmentProxies() {
  static const ProxySettings s = ProxySettings::fromEnvironment();
  return s;
}

// A request head's storage is kept by its connection up to this size.
constexpr std::size_t kKeptHead = std::size_t{4} * 1024;

// Whether nothing has arrived on an idle connection: no byte, no end, no error. (The socket does
// not block, so an empty one answers at once that it would.)
bool quiet(ClientConn &wire) {
  std::array<char, 1> byte{};
  error_code ec;
  wire.socket().receive(asio::buffer(byte), tcp::socket::message_peek, ec);
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

bool idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

} // namespace

// ---- one request on the wire ---------------------------------------------------------------

std::string PoolKey::text() const {
  std::string t;
  t.reserve(scheme.size() + proxy.size() + place.size() + roots.size() + 3);
  t.append(scheme).append("|").append(proxy).append("|").append(place).append("|").append(roots);
  return t;
}

bool PoolKey::matches(std::string_view key) const {
  // Piece by piece, as text() would write it, without writing it.
  for (const std::string_view part : {scheme, proxy, place}) {
    if (!key.starts_with(part) || key.size() == part.size() || key[part.size()] != '|')
      return false;
    key.remove_prefix(part.size() + 1);
  }
  return key == roots;
}

Status Transport::prepare(const Hop &hop, HopState &st) {
  const ParsedURL &url = hop.url;
  const ClientRequest &req = hop.req;
  auto place = placeOf(url);
  if (!place) return std::move(place).failure();
  st.place = *std::move(place);
  const auto &settings = proxies_ ? *proxies_ : environmentProxies();
  st.proxy = settings.choose(url.scheme, st.place.host, st.place.port);
  const auto &proxy = st.proxy;
  // A name with no ASCII form is found nowhere; a proxy would be handed a Host it cannot read.
  if (!st.place.badName.empty())
    return fail(proxy ? st.place.badName : cause::lookup(st.place.host, {}));
  const bool absoluteForm =
      proxy && url.scheme == "http" && (proxy->scheme == "http" || proxy->scheme == "https");
  // (Connections made with other trusted roots are not the same connections.)
  const bool tls = url.scheme == "https" || (proxy && proxy->scheme == "https");
  st.key = {url.scheme, proxy ? std::string_view(proxy->display) : std::string_view(),
            absoluteForm ? std::string_view() : std::string_view(st.place.hostPort),
            tls ? std::string_view(req.caFile) : std::string_view()};

  std::string &target = st.target;
  target = escapedPath(url);
  if (target.empty()) target = "/";
  if (url.hasQuery) target += "?" + url.query;
  std::string &host = st.host;
  host = hostField(url.host);
  if (st.place.renamed) {
    const auto colon = host.rfind(':');
    host = st.place.host + (colon == std::string::npos ? "" : host.substr(colon));
  }
  if (absoluteForm) target.insert(0, "http://" + host);
  // Basic credentials from the URL's user information, unless the caller's own Authorization
  // (not dropped on the way to another host) has a value.
  const std::string *own = hop.stripSensitive ? nullptr : req.headers.get("Authorization");
  st.credentials =
      url.hasUser && (!own || own->empty()) ? basicAuth(url.username, url.password) : std::string();
  st.askedGzip = req.gzip && !ownEncoding(req.headers) && hop.method != "HEAD";
  st.head = RequestHead{
      .method = hop.method,
      .target = target,
      .host = host,
      .length = declaredLength(hop.method, hop.body.size()),
      .authorization = st.credentials,
      .fields = &req.headers,
      .dropSensitive = hop.stripSensitive,
      .askGzip = st.askedGzip,
      .proxyAuthorization = absoluteForm ? std::string_view(proxy->auth) : std::string_view(),
  };
  return {};
}

asio::awaitable<Status> Transport::roundTrip(Hop hop, HopState &st, const Deadline &deadline) {
  if (auto s = prepare(hop, st); !s) co_return s;
  const ParsedURL &url = hop.url;
  const ClientRequest &req = hop.req;
  const PoolKey &key = st.key;
  const RequestHead &head = st.head;
  const DialPlan plan{st.place, st.proxy ? &*st.proxy : nullptr, url.scheme == "https", req.caFile,
                      hop.redirected ? req.selfPort : std::uint16_t{0}};
  for (;;) {
    st.conn = take(key);
    if (deadline.timedOut()) { // (passed before a resend: nothing would end what follows)
      if (st.conn) st.conn->wire.close();
      st.conn.reset();
      co_return fail(std::string(cause::kHeadTimeout));
    }
    if (!st.conn) {
      st.conn = std::make_shared<PooledConn>(io_);
      if (auto s = co_await dial(io_, st.conn->wire, plan, st.lookup, deadline, tls_); !s)
        co_return s;
      st.conn->key = key.text();
    }
    auto &wire = st.conn->wire;
    // (Written into the connection's own buffer: a kept connection reuses its storage.)
    writeRequestHead(head, st.conn->head);
    const Moved sent = co_await wire.write({asio::buffer(st.conn->head), asio::buffer(hop.body)});
    if (st.conn->head.capacity() > kKeptHead) std::string().swap(st.conn->head);
    if (sent.ec) {
      const bool again = st.conn->reused && sent.bytes == 0 && !deadline.timedOut();
      std::string text = cause::io("write", wire.local(), wire.remote(), sent.ec);
      wire.close();
      st.conn.reset();
      if (again) continue; // nothing of it left: sent again on another connection
      co_return fail(std::move(text));
    }
    auto s = co_await st.reply.readHead(wire, hop.method == "HEAD", deadline);
    if (s) co_return s;
    const bool again =
        st.conn->reused && !st.reply.heard() && idempotent(hop.method) && !deadline.timedOut();
    wire.close();
    st.conn.reset();
    if (again) continue; // the idle connection had been closed by the peer
    co_return s;
  }
}

// ---- the idle pool -------------------------------------------------------------------------

std::shared_ptr<PooledConn> Transport::take(const PoolKey &key) {
  for (;;) {
    auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                           [&](const auto &c) { return key.matches(c->key); });
    if (it == idle_.rend()) return nullptr;
    auto conn = std::move(*it);
    idle_.erase(std::next(it).base());
    // The peer may have closed the connection or spoken unasked, the loop not having run the
    // watch's completion yet (the readiness queued, or in the kernel and not yet polled), and
    // cancelling the watch now would hide it: one peek that does not wait asks the socket itself
    // (one system call, where two trips through the loop's queue, to let a poll run and then
    // what it queued, cost two). Bytes that arrive later are the race every client has (an
    // idempotent request that gets no answer byte on a reused connection is sent again).
    // (A watch that completes closes its connection.)
    if (conn->wire.closed() || shut_ || !quiet(conn->wire)) {
      conn->wire.close();
      continue;
    }
    ++conn->watchTurn; // the watch still pending is no longer ours
    error_code ignored;
    conn->wire.socket().cancel(ignored);
    conn->reused = true;
    return conn;
  }
}

void Transport::put(std::shared_ptr<PooledConn> conn) {
  // (Bytes beyond the answer, even inside TLS, mean the peer is out of step.)
  if (shut_ || conn->wire.closed() || conn->wire.holdsUnread()) return;
  conn->reused = false;
  if (idle_.size() >= kMaxIdle) {
    idle_.front()->wire.close();
    idle_.erase(idle_.begin());
  }
  conn->idleSince = std::chrono::steady_clock::now();
  watch(conn);
  idle_.push_back(std::move(conn));
  if (!timerSet_) scheduleExpiry();
}

// The watch peeks at one byte. A wait for readiness alone would miss bytes that came after
// the exchange's last read was tried but before the watch began (the reactor reports each
// arrival once, and one reported while nothing waited is not reported again). The peek is tried
// at once when something may have come since that read, else it waits for the next report.
void Transport::watch(const std::shared_ptr<PooledConn> &conn) {
  const auto turn = ++conn->watchTurn;
  conn->wire.socket().async_receive(asio::buffer(conn->peek), tcp::socket::message_peek,
                                    [this, conn, turn](const error_code &ec, std::size_t) {
                                      if (ec == asio::error::operation_aborted ||
                                          conn->watchTurn != turn)
                                        return;
                                      // The peer closed it, or said something unasked: not
                                      // reusable.
                                      if (shut_) return;
                                      drop(conn.get());
                                      conn->wire.close();
                                    });
}

void Transport::drop(const PooledConn *conn) {
  std::erase_if(idle_, [conn](const auto &c) { return c.get() == conn; });
}

void Transport::scheduleExpiry() {
  if (idle_.empty() || shut_) return;
  if (!timer_) timer_ = std::make_unique<LoopTimer>(io_);
  timerSet_ = true;
  timer_->expiresAt(idle_.front()->idleSince + kIdleTime);
  timer_->asyncWait([this](const error_code &ec) {
    timerSet_ = false;
    if (ec || shut_) return;
    const auto now = std::chrono::steady_clock::now();
    while (!idle_.empty() && idle_.front()->idleSince + kIdleTime <= now) {
      ++idle_.front()->watchTurn;
      idle_.front()->wire.close();
      idle_.erase(idle_.begin());
    }
    scheduleExpiry();
  });
}

void Transport::shutdown() {
  shut_ = true;
  for (auto &c : idle_) {
    ++c->watchTurn;
    c->wire.close();
  }
  idle_.clear();
  timer_.reset();
}

} // namespace qnet
