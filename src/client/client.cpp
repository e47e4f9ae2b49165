#include "client/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "client/exchange.hpp"
#include "client/self_target.hpp"
#include "http/headers.hpp"
#include "url/idna.hpp"

namespace qnet {

// What of a redirect's body is read so that its connection can be used again.
constexpr std::size_t kRedirectSlurp = 2048;
// The most a decoded body piece holds (a few compressed bytes may inflate to far more).
constexpr std::size_t kInflatedPiece = std::size_t{64} * 1024;

asio::execution_context::id Client::id;

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The host of a URL without port and brackets, decoded, an international name in its ASCII form.
std::string hostName(std::string_view h) {
  if (h.starts_with("[")) {
    h = h.substr(1, h.rfind(']') - 1);
  } else if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    h = h.substr(0, colon);
  }
  std::string name = unescapePath(h).value_or(std::string(h));
  auto ascii = asciiHostName(name);
  return ascii ? *std::move(ascii) : name;
}

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // (An address or a zone is no subdomain of anything.)
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

} // namespace

// ---- client --------------------------------------------------------------------------------

Client::Client(asio::execution_context &ctx)
    : asio::execution_context::service(ctx),
      impl_(std::make_unique<Impl>(static_cast<asio::io_context &>(ctx))) {}

Client::~Client() { Client::shutdown(); }

void Client::shutdown() noexcept {
  if (!impl_ || impl_->shut) return;
  impl_->shut = true;
  impl_->pool.shutdown();
  impl_->sweeper.shutdown();
}

Client &Client::of(const asio::any_io_executor &ex) {
  return asio::use_service<Client>(asio::query(ex, asio::execution::context));
}

std::size_t Client::idleConnections() const { return impl_->pool.idle(); }

void Client::useProxies(const ProxySettings &settings) { impl_->proxies = settings; }

asio::awaitable<ClientResult> Client::send(ClientRequest request) {
  auto ex = std::make_shared<Exchange>(*impl_, std::move(request));
  auto &req = ex->req;
  auto parsed = parseURL(req.url);
  if (!parsed) co_return ClientError{parseFailure(req.url)};
  ex->url = std::move(*parsed);
  ex->url.host = hostField(ex->url.host);
  ex->urlText = writeURL(ex->url);
  ex->method = req.method;
  ex->body = req.body;
  if (ex->url.scheme != "http" && ex->url.scheme != "https")
    co_return ex->fail(fmt::format("unsupported protocol scheme {}", quote(ex->url.scheme)));
  if (ex->url.host.empty()) co_return ex->fail("http: no Host in request URL");
  if (req.timeout.count() > 0) ex->deadline.arm(req.timeout);
  const std::string firstHost = ex->url.host;

  for (;;) {
    ++ex->requests;
    if (auto e = co_await ex->roundTrip()) co_return ex->fail(std::move(*e));
    const int status = ex->answer.status;
    const std::string *loc = findField(ex->answer.headers, "Location");
    if (!isRedirect(status) || !loc || loc->empty()) break;
    auto ref = parseURL(*loc);
    if (!ref)
      co_return ex->fail(fmt::format("failed to parse Location header {}: {}",
                                     quote(redactPassword(*loc)), parseFailure(*loc)));
    if (!req.followRedirects) break;
    const std::string rawLoc = *loc;
    if (ex->requests >= 10) {
      ex->urlText = rawLoc;
      co_return ex->fail("stopped after 10 redirects");
    }
    if (req.selfPort != 0 && leadsToSelf(resolveReference(ex->url, *ref), req.selfPort)) {
      ex->urlText = rawLoc;
      co_return ex->fail(std::string(cause::kSelfRedirect));
    }
    // Read a little of the redirect's body so that its connection can serve the next hop.
    std::size_t slurped = 0;
    for (;;) {
      std::string piece;
      bool end = false;
      if (slurped > kRedirectSlurp) break;
      if (auto e = co_await ex->readRaw(piece, end)) break;
      if (end) {
        ex->bodyEnded();
        break;
      }
      slurped += piece.size();
    }
    if (ex->conn) {
      ex->conn->close();
      ex->conn.reset();
    }
    ex->parser.reset();
    ex->ended = false;
    ex->url = resolveReference(ex->url, *ref);
    ex->urlText = writeURL(ex->url);
    if (!ex->stripSensitive && ex->url.host != firstHost &&
        !isDomainOrSubdomain(hostName(ex->url.host), hostName(firstHost)))
      ex->stripSensitive = true;
    if ((status == 301 || status == 302 || status == 303) && ex->method != "GET" &&
        ex->method != "HEAD") {
      ex->method = "GET";
      ex->body = {};
    }
    if (ex->url.scheme != "http" && ex->url.scheme != "https")
      co_return ex->fail(fmt::format("unsupported protocol scheme {}", quote(ex->url.scheme)));
    if (ex->url.host.empty()) co_return ex->fail("http: no Host in request URL");
  }
  ex->settleHead();
  ex->headDone = true;
  if (ex->parser->is_done()) ex->bodyEnded();
  co_return ClientResponse(std::move(ex));
}

// ---- response ------------------------------------------------------------------------------

ClientResponse::ClientResponse(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
ClientResponse::ClientResponse(ClientResponse &&) noexcept = default;
ClientResponse &ClientResponse::operator=(ClientResponse &&) noexcept = default;
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const { return ex_->answer.status; }
const std::vector<std::pair<std::string, std::string>> &ClientResponse::headers() const {
  return ex_->answer.headers;
}
const std::string *ClientResponse::header(std::string_view name) const {
  return findField(ex_->answer.headers, name);
}
const std::string &ClientResponse::url() const { return ex_->urlText; }

asio::awaitable<BodyPiece> ClientResponse::read() {
  auto &ex = *ex_;
  if (ex.bodyError) co_return BodyPiece{{}, false, ex.bodyError};
  std::string raw;
  for (;;) {
    // What gzip holds is inflated first, one bounded piece at a time.
    if (ex.gzip && !ex.gzip->hungry()) {
      std::string out;
      if (auto e = ex.gzip->pull(out, kInflatedPiece)) {
        ex.bodyError = ex.fail(std::move(*e));
        if (ex.conn) ex.conn->close();
        ex.conn.reset();
        ex.deadline.disarm();
        co_return BodyPiece{{}, false, ex.bodyError};
      }
      if (!out.empty()) co_return BodyPiece{std::move(out), false, std::nullopt};
      continue;
    }
    bool end = ex.ended;
    if (!end) {
      if (auto e = co_await ex.readRaw(raw, end)) {
        ex.bodyError = ex.fail(std::move(*e));
        if (ex.conn) ex.conn->close();
        ex.conn.reset();
        ex.deadline.disarm();
        co_return BodyPiece{{}, false, ex.bodyError};
      }
      if (end) ex.bodyEnded();
    }
    if (end) {
      if (ex.gzip) {
        auto e = ex.gzip->finish();
        ex.gzip.reset();
        if (e) {
          ex.bodyError = ex.fail(std::move(*e));
          ex.deadline.disarm();
          co_return BodyPiece{{}, false, ex.bodyError};
        }
      }
      ex.deadline.disarm();
      co_return BodyPiece{{}, true, std::nullopt};
    }
    if (!ex.gzip) co_return BodyPiece{std::move(raw), false, std::nullopt};
    ex.gzip->push(raw);
  }
}

asio::awaitable<ClientResponse::Whole> ClientResponse::readAll(std::size_t cap) {
  Whole w;
  for (;;) {
    auto p = co_await read();
    if (p.error) {
      w.error = std::move(p.error);
      break;
    }
    if (p.end) break;
    // The cap is checked before the bytes are taken, and the text grows at most to the cap.
    const std::size_t room = cap - w.data.size();
    const std::size_t take = std::min(room, p.data.size());
    if (w.data.empty() && take == p.data.size()) {
      w.data = std::move(p.data);
    } else {
      if (w.data.size() + take > w.data.capacity()) {
        // Grown by doubling, but never past the cap (reserve alone may double past it).
        std::string grown;
        grown.reserve(std::min(cap, std::max(w.data.size() + take, 2 * w.data.capacity())));
        grown.append(w.data);
        w.data.swap(grown);
      }
      w.data.append(p.data, 0, take);
    }
    if (w.data.size() >= cap) {
      w.truncated = true;
      break;
    }
  }
  co_return w;
}

} // namespace qnet
