#include "server/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "platform/asio.hpp"
#include "platform/loop_timer.hpp"
#include "platform/send_now.hpp"
#include "server/server.hpp"

namespace qnet {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
namespace {

// What of an unread body is read and dropped so that the connection can stay open.
constexpr std::uint64_t kDiscardLimit = 256 << 10;

// How long a connection that ends with its caller maybe still sending keeps reading (and
// dropping) what comes, so that the caller can read the reply before the connection is reset;
// the reference server waits as long.
constexpr std::chrono::milliseconds kLinger{500};
constexpr std::size_t kLingerRead = 64 << 10;

// What one read of a request body asks for at most.
constexpr std::size_t kBodyRead = 64 << 10;

} // namespace

Connection::Connection(ConnectionShare &share, tcp::socket socket)
    : share_(share), sock_(std::move(socket)), deadline_(share.sweeper, &Connection::expire, this) {
}

// The limit passed: cancel what the connection waits for, but keep the socket open so that a
// 408 can still be written.
void Connection::expire(void *self) {
  error_code ignored;
  static_cast<Connection *>(self)->sock_.cancel(ignored);
}

asio::awaitable<error_code> Connection::write(std::array<asio::const_buffer, 3> bufs) {
  if (broken_) co_return asio::error::broken_pipe;
  error_code ec;
  if (const std::size_t total = asio::buffer_size(bufs); total > 0) {
    const std::size_t sent = sendNow(sock_, bufs, ec);
    if (ec) broken_ = true;
    if (ec || sent == total) co_return ec;
  }
  arm(share_.server.options().idleTimeout);
  std::tie(ec, std::ignore) = co_await asio::async_write(sock_, bufs, tuple);
  disarm();
  if (ec && deadline_.timedOut()) ec = asio::error::timed_out;
  if (ec) broken_ = true;
  co_return ec;
}

asio::awaitable<void> Connection::plainReply(int status, std::string_view text) {
  linger_ = true;
  const std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n{} {}",
                  status, statusText(status), status, text);
  co_await write({asio::buffer(out), asio::const_buffer{}, asio::const_buffer{}});
}

asio::awaitable<void> Connection::bodyTooLarge() {
  linger_ = true;
  // The body cannot be taken; say so and close rather than read the rest.
  const std::string body = "request body too large\n";
  const std::string head =
      fmt::format("HTTP/1.1 413 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "X-Content-Type-Options: nosniff\r\nDate: {}\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n",
                  statusText(413), httpDate(), body.size());
  co_await write({asio::buffer(head), asio::buffer(body), asio::const_buffer{}});
}

asio::awaitable<void> Connection::readFailed(const error_code &ec) {
  if (deadline_.timedOut())
    co_await plainReply(408, "Request Timeout");
  else if (ec == http::error::header_limit)
    co_await plainReply(431, "Request Header Fields Too Large");
  else if (ec == http::error::body_limit)
    co_await bodyTooLarge();
  else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
           ec != asio::error::connection_reset && ec != http::error::partial_message &&
           ec != asio::error::operation_aborted)
    co_await plainReply(400, "Bad Request");
}

std::string Connection::bodyError(const error_code &ec) {
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == asio::error::eof)
    return "unexpected EOF";
  if (ec == http::error::body_limit) return "http: request body too large";
  // Any other parse error in a body is in its chunked framing.
  if (ec.category() == http::make_error_code(http::error::bad_chunk).category())
    return "malformed chunked encoding";
  const std::string why = deadline_.timedOut() ? "i/o timeout" : "read: " + errorText(ec);
  return fmt::format("read tcp {}->{}: {}", local_, remote_, why);
}

asio::awaitable<RequestPiece> Connection::readBody() {
  if (bodyFailure_) co_return RequestPiece{{}, false, bodyFailure_};
  if (bodyDone_ || !parser_) co_return RequestPiece{{}, true, std::nullopt};
  // Only while no reply byte has been written: afterwards the caller has its answer.
  if (expectContinue_ && !continueSent_ &&
      !(writer_ && (writer_->headSent() || writer_->bytesWritten() > 0))) {
    continueSent_ = true;
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto ec =
            co_await write({asio::buffer(cont), asio::const_buffer{}, asio::const_buffer{}})) {
      bodyFailure_ = "write: " + errorText(ec);
      co_return RequestPiece{{}, false, bodyFailure_};
    }
  }
  piece_.clear();
  while (piece_.empty()) {
    if (parser_->is_done()) {
      bodyDone_ = true;
      co_return RequestPiece{{}, true, std::nullopt};
    }
    arm(share_.server.options().idleTimeout);
    const error_code ec = co_await readSomeBody();
    disarm();
    if (ec) {
      bodyFailure_ = bodyError(ec);
      // Bytes parsed before the failure are still the handler's.
      if (!piece_.empty()) break;
      co_return RequestPiece{{}, false, bodyFailure_};
    }
  }
  if (parser_->is_done() && !bodyFailure_) bodyDone_ = true;
  co_return RequestPiece{piece_, false, std::nullopt};
}

asio::awaitable<error_code> Connection::readSomeBody() {
  error_code ec;
  for (;;) {
    if (buffer_.size() > 0) {
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != http::error::need_more) co_return ec;
    }
    // What the parser holds back (a chunk line, the trailer section) stays within its bound, and
    // a read never takes more than that bound leaves room for.
    std::size_t want = kBodyRead;
    if (const auto limit = parser_->holdLimit(
            {static_cast<const char *>(buffer_.data().data()), buffer_.size()})) {
      if (buffer_.size() >= *limit) co_return http::error::bad_chunk;
      want = std::min(want, *limit - buffer_.size());
    }
    auto [rec, n] = co_await sock_.async_read_some(buffer_.prepare(want), tuple);
    buffer_.commit(n);
    if (rec == asio::error::eof) {
      // As Beast's own read: the close may complete a message that runs to it.
      if (!parser_->got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser_->put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
  }
}

asio::awaitable<bool> Connection::beforeHead() {
  if (bodyDone_ && !bodyFailure_ && !closeAfterReply_) co_return false;
  // The connection ends unless the rest of the body is read and dropped here; when it ends, the
  // caller may still be sending.
  linger_ = true;
  // A body announced with 100-continue is never drained: the caller may not even send it.
  if (closeAfterReply_ || bodyFailure_ || expectContinue_) co_return true;
  if (const auto n = parser_->content_length_remaining(); n && *n >= kDiscardLimit) co_return true;
  std::uint64_t dropped = 0;
  for (;;) {
    auto piece = co_await readBody();
    if (piece.error) co_return true;
    if (piece.end) {
      linger_ = false;
      co_return false;
    }
    dropped += piece.data.size();
    if (dropped > kDiscardLimit) co_return true;
  }
}

asio::awaitable<void> Connection::drainBeforeClose() {
  using namespace asio::experimental::awaitable_operators;
  LoopTimer timer(share_.sweeper.context());
  timer.expiresAfter(kLinger);
  auto drain = [this]() -> asio::awaitable<void> {
    for (;;) {
      auto [rec, n] = co_await sock_.async_read_some(buffer_.prepare(kLingerRead), tuple);
      if (rec) co_return; // the caller closed (or reset)
    }
  };
  co_await (drain() || timer.asyncWait(tuple));
}

void Connection::open() {
  error_code ignored;
  sock_.set_option(tcp::no_delay(true), ignored);
  sock_.non_blocking(true, ignored); // writes try at once and never block the loop
  if (auto ep = sock_.remote_endpoint(ignored); !ignored) remote_ = endpointText(ep);
  if (auto ep = sock_.local_endpoint(ignored); !ignored) local_ = endpointText(ep);
}

asio::awaitable<void> Connection::close() {
  disarm();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && linger_ && !broken_) co_await drainBeforeClose();
  sock_.close(ec);
}

Spawned Connection::serve(ConnectionShare &share, tcp::socket socket) {
  try {
    Connection c(share, std::move(socket));
    c.open();
    for (;;) {
      if (c.buffer_.size() == 0) {
        // Idle: wait for the next request's first bytes; close quietly if none come in time. The
        // read buffer goes back to the loop meanwhile, and the wait reads into the connection's
        // own small space: a read rather than a wait for readiness, which would cost a system call
        // per request to re-arm (a request longer than that space is read on as its head is).
        share.buffers.give(std::move(c.buffer_));
        c.arm(share.server.options().idleTimeout);
        // (Awaited as an operation, without a coroutine frame of its own for the wait.)
        auto [rec, n] = co_await c.sock_.async_read_some(asio::buffer(c.first_),
                                                         asio::as_tuple(asio::deferred));
        c.disarm();
        if (rec || c.deadline_.timedOut()) break;
        c.buffer_ = share.buffers.take();
        asio::buffer_copy(c.buffer_.prepare(n), asio::buffer(c.first_, n));
        c.buffer_.commit(n);
      }
      // One request in a frame of its own, so an idle connection keeps only this small one.
      if (!co_await c.serveOne()) break;
    }
    co_await c.close();
  } catch (...) {
    // (Out of memory, say: the connection is dropped, as it would be closed. Nothing may leave
    // this frame: there is no one above it to take it, and it would end the loop.)
  }
  share.server.connectionClosed();
}

asio::awaitable<bool> Connection::serveOne() {
  const auto &opt = share_.server.options();
  const auto held = share_.requests.take(); // (the loop's storage, given back at the end)
  Request &req = *held;
  req.clear();
  req.remoteAddr = remote_;
  req.localAddr = local_;
  RequestParser parser(req, opt.headerLimit);
  parser.body_limit(opt.bodyLimit);
  // A head that is already in the buffer (the usual case) is parsed here; only one that is not
  // yet whole waits for more through the loop.
  error_code ec;
  if (buffer_.size() > 0) buffer_.consume(parser.put(buffer_.data(), ec));
  if (!parser.is_header_done() && (!ec || ec == http::error::need_more)) {
    arm(opt.headerTimeout);
    std::tie(ec, std::ignore) = co_await http::async_read_header(sock_, buffer_, parser, tuple);
    disarm();
  }
  if (ec) {
    co_await readFailed(ec);
    co_return false;
  }
  if (req.version / 10 != 1) {
    co_await plainReply(505, "HTTP Version Not Supported");
    co_return false;
  }
  const bool badTarget = !splitTarget(req);
  if (badTarget || (req.version == 11 && !req.headers.has("Host"))) {
    co_await plainReply(400,
                        badTarget ? "Bad Request" : "Bad Request: missing required Host header");
    co_return false;
  }

  // The body is the handler's to read, through this connection.
  parser_ = &parser;
  parser.bodyTo(&piece_);
  bodyDone_ = parser.is_done();
  bodyFailure_.reset();
  continueSent_ = false;
  expectContinue_ = false;
  closeAfterReply_ = false;
  req.body = RequestBody(this);
  reply_ = share_.replies.take();
  struct Reset {
    Connection &c;
    ~Reset() {
      c.parser_ = nullptr;
      c.writer_ = nullptr;
      c.reply_.reset(); // (back to the loop's pool)
    }
  } reset{*this};
  ResponseWriter w(*this, req);
  writer_ = &w;

  if (const std::string *expect = req.headers.get("Expect")) {
    if (hasToken(*expect, "100-continue")) {
      expectContinue_ = req.version == 11 && parser.hasBody();
    } else if (!expect->empty()) {
      // An expectation we cannot meet: say so, read nothing, and close.
      closeAfterReply_ = true;
      w.header().set("Connection", "close");
      w.writeHeader(417);
      co_await w.finish();
      co_return false;
    }
  }

  if (req.target == "*" && req.method == "OPTIONS") {
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
  } else {
    try {
      co_await share_.server.handler()(w, req);
    } catch (const std::exception &e) {
      if (opt.diagnostic)
        opt.diagnostic(fmt::format("http: panic serving {}: {}", remote_, e.what()));
      w.abort();
    }
  }
  co_await w.finish();
  share_.server.noteWork();
  co_return w.keepAlive() && !broken_;
}

} // namespace qnet
