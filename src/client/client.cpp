#include "client/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "client/errors.hpp"
#include "client/exchange.hpp"
#include "client/host.hpp"
#include "client/self_target.hpp"
#include "http/headers.hpp"
#include "url/idna.hpp"

namespace qnet {

asio::execution_context::id Client::id;

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The host of a URL without port and brackets, decoded, an international name in its ASCII form
// (an address in brackets too, for its zone's name), as hosts are compared.
std::string plainHost(std::string_view host) {
  const HostPort hp = splitHost(host);
  HostName n = hostName(hp);
  if (!hp.bracketed) return std::move(n.name);
  auto ascii = asciiHostName(n.name);
  return ascii ? *std::move(ascii) : std::move(n.name);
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
  impl_->transport.shutdown();
  impl_->sweeper.shutdown();
}

Client &Client::of(const asio::any_io_executor &ex) {
  return asio::use_service<Client>(asio::query(ex, asio::execution::context));
}

std::size_t Client::idleConnections() const { return impl_->transport.idle(); }

void Client::useProxies(const ProxySettings &settings) { impl_->transport.useProxies(settings); }

namespace {

// The exchange aimed at the request's URL, its time limit set; or why it cannot start.
std::optional<ClientError> begin(Exchange &ex) {
  const ClientRequest &req = ex.request();
  auto parsed = parseURL(req.url);
  if (!parsed) return ClientError{parseFailure(req.url)};
  parsed->host = hostField(parsed->host);
  if (auto s = ex.aim(std::move(*parsed)); !s) return ex.fail(s.error());
  if (req.timeout.count() > 0) ex.limit(req.timeout);
  return std::nullopt;
}

// What follows an answer: it is the one handed back, the exchange fails, or a redirect is
// followed (the exchange already aimed at its place, once what is left of the answer is read).
struct Turn {
  enum Kind { Answer, Failure, Follow } kind = Answer;
  ClientError error; // Failure
  Status aimed;      // Follow: how aiming went (told after the answer's rest is read)
};

Turn failed(ClientError error) {
  Turn t;
  t.kind = Turn::Failure;
  t.error = std::move(error);
  return t;
}

// The redirect policy: what is followed, how often, where to, and what goes along. (Worked
// out here, not in the coroutine: the URLs on the way would enlarge its frame past what the
// loop's allocator recycles.)
Turn nextTurn(Exchange &ex, const std::string &firstHost) {
  const ClientRequest &req = ex.request();
  const int status = ex.status();
  const std::string *loc = ex.headers().get("Location");
  if (!isRedirect(status) || !loc || loc->empty()) return {};
  auto ref = parseURL(*loc);
  if (!ref)
    return failed(ex.fail(fmt::format("failed to parse Location header {}: {}",
                                      quote(redactPassword(*loc)), parseFailure(*loc))));
  if (!req.followRedirects) return {};
  std::string rawLoc = *loc;
  if (ex.requests() >= 10) {
    ex.name(std::move(rawLoc));
    return failed(ex.fail("stopped after 10 redirects"));
  }
  ParsedURL next = resolveReference(ex.target(), *ref);
  if (req.selfPort != 0 && leadsToSelf(next, req.selfPort)) {
    ex.name(std::move(rawLoc));
    return failed(ex.fail(std::string(cause::kSelfRedirect)));
  }
  const bool away =
      next.host != firstHost && !isDomainOrSubdomain(plainHost(next.host), plainHost(firstHost));
  if (away) ex.stripSensitive();
  Turn turn;
  turn.kind = Turn::Follow;
  turn.aimed = ex.aim(std::move(next));
  if ((status == 301 || status == 302 || status == 303) && ex.method() != "GET" &&
      ex.method() != "HEAD")
    ex.asGet();
  return turn;
}

} // namespace

void ClientRequest::reset() {
  method = "GET";
  url.clear();
  body.clear();
  headers.clear();
  timeout = std::chrono::milliseconds{0};
  followRedirects = true;
  gzip = true;
  caFile.clear();
  selfPort = 0;
}

std::size_t heldBytes(const ClientRequest &r) {
  return r.method.capacity() + r.url.capacity() + r.body.capacity() + r.caFile.capacity() +
         r.headers.heldBytes();
}

Client::HeldRequest Client::request() {
  auto held = impl_->requests.take();
  held->reset();
  return held;
}

asio::awaitable<ClientResult> Client::send(ClientRequest request) {
  auto held = impl_->requests.take();
  *held = std::move(request);
  return send(std::move(held));
}

asio::awaitable<ClientResult> Client::send(HeldRequest request) {
  // (In the loop's own blocks: an exchange is larger than what the allocator keeps per thread.)
  auto ex = std::allocate_shared<Exchange>(CachedAllocator<Exchange>(impl_->exchanges), *impl_,
                                           std::move(request));
  if (auto error = begin(*ex)) co_return *std::move(error);
  const std::string firstHost = ex->target().host;
  for (;;) {
    if (auto s = co_await ex->roundTrip(); !s) co_return ex->fail(s.error());
    Turn turn = nextTurn(*ex, firstHost);
    if (turn.kind == Turn::Answer) break;
    if (turn.kind == Turn::Failure) co_return std::move(turn.error);
    co_await ex->leave();
    if (!turn.aimed) co_return ex->fail(std::move(turn.aimed).error());
  }
  ex->settle();
  co_return ClientResponse(std::move(ex));
}

// ---- response ------------------------------------------------------------------------------

ClientResponse::ClientResponse(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
ClientResponse::ClientResponse(ClientResponse &&) noexcept = default;
ClientResponse &ClientResponse::operator=(ClientResponse &&) noexcept = default;
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const { return ex_->status(); }
const Headers &ClientResponse::headers() const { return ex_->headers(); }
const std::string *ClientResponse::header(std::string_view name) const {
  return ex_->headers().get(name);
}
const std::string &ClientResponse::url() const { return ex_->url(); }

asio::awaitable<BodyPiece> ClientResponse::read() { return ex_->read(); }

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
