#include "client/exchange.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "client/errors.hpp"
#include "http/headers.hpp"

namespace qnet {

// What of a redirect's body is read so that its connection can be used again.
constexpr std::size_t kRedirectSlurp = 2048;
// The most a decoded body piece holds (a few compressed bytes may inflate to far more).
constexpr std::size_t kInflatedPiece = std::size_t{64} * 1024;

Exchange::Exchange(Client::Impl &im, Client::HeldRequest r)
    : im_(im), fieldStorage_(im.answerFields.take()), req_(std::move(r)),
      deadline_(im.sweeper, &Exchange::expire, this), method_(req_->method), body_(req_->body) {
  std::swap(hop_.reply.head.headers, *fieldStorage_);
  hop_.reply.head.headers.clear();
}

void Exchange::expire(void *self) {
  auto *ex = static_cast<Exchange *>(self);
  ex->hop_.lookup.cancel();
  if (ex->hop_.conn) ex->hop_.conn->wire.close();
}

ClientError Exchange::fail(std::string cause) const {
  if (headDone_)
    return ClientError{deadline_.timedOut() ? std::string(cause::kBodyTimeout) : std::move(cause),
                       deadline_.timedOut(), true};
  if (deadline_.timedOut()) cause = cause::kHeadTimeout;
  return ClientError{
      fmt::format("{} {}: {}", methodWord(req_->method), quote(redactURL(url())), cause),
      deadline_.timedOut(), false};
}

Status Exchange::aim(ParsedURL url) {
  url_ = std::move(url);
  urlWritten_ = false;
  if (url_.scheme != "http" && url_.scheme != "https")
    return qnet::fail(fmt::format("unsupported protocol scheme {}", quote(url_.scheme)));
  if (url_.host.empty()) return qnet::fail("http: no Host in request URL");
  return {};
}

const std::string &Exchange::url() const {
  if (!urlWritten_) {
    urlText_ = writeURL(url_);
    urlWritten_ = true;
  }
  return urlText_;
}

// (Not a coroutine of its own: the transport's is awaited directly.)
asio::awaitable<Status> Exchange::roundTrip() {
  ++requests_;
  return im_.transport.roundTrip(Hop{url_, method_, body_, *req_, strip_, requests_ > 1}, hop_,
                                 deadline_);
}

asio::awaitable<void> Exchange::leave() {
  std::size_t slurped = 0;
  while (slurped <= kRedirectSlurp) {
    auto piece = co_await hop_.reply.readRaw(hop_.conn->wire, deadline_);
    if (!piece) break;
    if (piece->end) {
      bodyEnded();
      break;
    }
    slurped += piece->data.size();
  }
  if (hop_.conn) {
    hop_.conn->wire.close();
    hop_.conn.reset();
  }
  hop_.reply.reset();
  ended_ = false;
}

void Exchange::asGet() {
  method_ = "GET";
  body_ = {};
}

void Exchange::settle() {
  auto &h = hop_.reply.head.headers;
  const int status = hop_.reply.head.status;
  if (const auto *te = h.get("Transfer-Encoding"); te && hasToken(*te, "chunked"))
    h.remove("Content-Length");
  h.remove("Transfer-Encoding");
  if (hop_.reply.head.version >= 11) {
    if (const auto *c = h.get("Connection"); c && hasToken(*c, "close")) h.remove("Connection");
  }
  // Decoded only when asked for and when there is a body.
  const auto *cl = h.get("Content-Length");
  const bool noBody = method_ == "HEAD" || status == 204 || status == 304 || (cl && *cl == "0");
  if (hop_.askedGzip && !noBody) {
    if (const auto *ce = h.get("Content-Encoding"); ce && iequals(*ce, "gzip")) {
      h.remove("Content-Encoding");
      h.remove("Content-Length");
      gzip_ = std::make_unique<GzipReader>();
    }
  }
  if (const auto *p = h.get("Pragma"); p && *p == "no-cache" && !h.get("Cache-Control"))
    h.add("Cache-Control", "no-cache");
  headDone_ = true;
  if (hop_.reply.done()) bodyEnded();
}

Exchange::~Exchange() {
  finish();
  std::swap(hop_.reply.head.headers, *fieldStorage_);
}

void Exchange::finish() {
  if (!hop_.conn) return;
  // An answer left unread: when the rest of it has already arrived (a printer's short "Label
  // printed" page), it is finished here and the connection kept; otherwise the connection
  // cannot be reused.
  if (headDone_) hop_.reply.finishFrom(hop_.conn->wire);
  if (headDone_ && hop_.reply.done()) {
    bodyEnded();
    return;
  }
  hop_.conn->wire.close();
}

void Exchange::bodyEnded() {
  ended_ = true;
  if (hop_.conn && hop_.reply.reusable()) im_.transport.put(std::move(hop_.conn));
  hop_.conn.reset();
}

BodyPiece Exchange::broken(std::string cause, bool closeConn) {
  bodyError_ = fail(std::move(cause));
  if (closeConn) {
    if (hop_.conn) hop_.conn->wire.close();
    hop_.conn.reset();
  }
  deadline_.disarm();
  return BodyPiece{{}, false, bodyError_};
}

asio::awaitable<BodyPiece> Exchange::read() {
  if (bodyError_) co_return BodyPiece{{}, false, bodyError_};
  for (;;) {
    // What gzip holds is inflated first, one bounded piece at a time.
    if (gzip_ && !gzip_->hungry()) {
      std::string out;
      if (auto s = gzip_->pull(out, kInflatedPiece); !s) co_return broken(s.error(), true);
      if (!out.empty()) co_return BodyPiece{std::move(out), false, std::nullopt};
      continue;
    }
    RawPiece raw;
    raw.end = ended_;
    if (!raw.end) {
      auto got = co_await hop_.reply.readRaw(hop_.conn->wire, deadline_);
      if (!got) co_return broken(got.error(), true);
      raw = std::move(*got);
      if (raw.end) bodyEnded();
    }
    if (raw.end) {
      if (gzip_) {
        const auto s = gzip_->finish();
        gzip_.reset();
        if (!s) co_return broken(s.error(), false);
      }
      deadline_.disarm();
      co_return BodyPiece{{}, true, std::nullopt};
    }
    if (!gzip_) co_return BodyPiece{std::move(raw.data), false, std::nullopt};
    gzip_->push(raw.data);
  }
}

} // namespace qnet
