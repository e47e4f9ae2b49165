/*
 * Reads one HTTP answer off a connection, with the connection's pending bytes as the buffer
 * between socket and parser. The head is located there, rewritten in regular form, parsed and
 * consumed. The parser made for it then frames the body, piece by piece, from the bytes that
 * follow. A read is awaited only when the pending bytes yield nothing more, so the body must come
 * after a successful head.
 */
#include "client/answer_reader.hpp"

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "client/answer_body.hpp"
#include "client/errors.hpp"
#include "http/headers.hpp"
#include "platform/sweeper.hpp"

namespace qnet {

namespace http = boost::beast::http;
// More interim (1xx) heads before the answer are refused.
constexpr int kMostInterim = 5;
// The scratch a usual head is made regular in is kept up to this size.
constexpr std::size_t kKeptScratch = std::size_t{16} * 1024;

asio::awaitable<Status> AnswerReader::readHead(ClientConn &conn, bool headRequest,
                                               const Deadline &deadline) {
  heard_ = false;
  int interim = 0;
  for (;;) {
    std::size_t scanned = 0;
    std::size_t end = 0;
    while ((end = findHeadEnd(conn.pending(), scanned)) == 0) {
      // A blank line may be split between reads, so the scan backs up two bytes: with 40 bytes
      // pending that end in "\n\r", it resumes at 38, on the LF.
      scanned = conn.pending().size() > 2 ? conn.pending().size() - 2 : 0;
      if (conn.pending().size() > kHeadLimit)
        co_return fail(fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                                   kHeadLimit));
      const error_code ec = co_await conn.readSome(kReadSize);
      if (ec) {
        // The deadline is asked first, so that a read that failed after expiry is reported as the
        // timeout.
        if (deadline.timedOut()) co_return fail(std::string(cause::kHeadTimeout));
        const bool none = conn.pending().empty();
        if (ec == asio::error::eof)
          co_return fail(none ? std::string("EOF")
                              : std::string(cause::kBroken) + "unexpected EOF");
        co_return fail(cause::io("read", conn.local(), conn.remote(), ec));
      }
      heard_ = true;
    }
    // Set here too, since the whole head may already be pending and the loop above then never
    // reads.
    heard_ = true;
    // The regular head is written into a scratch text of this thread: nothing suspends between
    // writing it and parsing it (the parser copies what it keeps).
    thread_local std::string regular;
    if (auto st = regularHead(conn.pending().substr(0, end), regular); !st)
      co_return fail(std::string(cause::kBroken) + st.error());
    conn.consume(end);
    // The size as received, not as rewritten; each interim head's count is overwritten by the
    // next.
    headBytes_ = end;
    parser_.emplace(head);
    // Must precede the first put: the parser settles the body's framing as it finishes the head.
    if (headRequest) parser_->skip(true);
    error_code ec;
    parser_->put(asio::buffer(regular), ec);
    if (regular.capacity() > kKeptScratch) std::string().swap(regular); // a large head
    if (ec && ec != http::error::need_more)
      co_return fail(std::string(cause::kBroken) + "malformed HTTP response: " + ec.message());
    // Interim answers (100 Continue, 103 Early Hints) are passed over; 101 ends the exchange.
    if (head.status >= 100 && head.status < 200 && head.status != 101) {
      // Five interim heads pass; the sixth fails.
      if (++interim > kMostInterim)
        co_return fail(std::string(cause::kBroken) +
                       "net/http: too many 1xx informational responses");
      continue;
    }
    co_return Status();
  }
}

asio::awaitable<Result<RawPiece>> AnswerReader::readRaw(ClientConn &conn,
                                                        const Deadline &deadline) {
  RawPiece piece;
  for (;;) {
    if (parser_->is_done()) {
      piece.end = true;
      co_return piece;
    }
    if (!conn.pending().empty()) {
      auto step = putBody(*parser_, conn.pending(), piece.data, headBytes_, kHeadLimit);
      conn.consume(step.used);
      if (step.error) co_return fail(std::move(*step.error));
      if (!piece.data.empty()) co_return piece;
      // Bytes such as a chunk line were used without giving data; what is still pending is tried
      // before the socket.
      if (step.used > 0) continue;
    }
    const error_code ec = co_await conn.readSome(kReadSize);
    if (!ec) continue;
    if (deadline.timedOut()) co_return fail(std::string(cause::kBodyTimeout));
    if (ec == asio::error::eof) {
      // Without a length or chunking, the peer's close is the body's regular end; otherwise it
      // cuts the body short.
      if (parser_->need_eof()) {
        error_code eec;
        parser_->put_eof(eec);
        piece.end = true;
        co_return piece;
      }
      co_return fail("unexpected EOF");
    }
    co_return fail(cause::io("read", conn.local(), conn.remote(), ec));
  }
}

bool AnswerReader::reusable() const {
  // (After a switch of protocols the connection is no longer HTTP's.)
  const auto *connection = head.headers.get("Connection");
  const bool switched = head.status == 101 || (connection && hasToken(*connection, "upgrade"));
  // A body that runs until the close leaves no connection to reuse.
  return parser_ && parser_->keep_alive() && !parser_->need_eof() && !switched;
}

void AnswerReader::finishFrom(ClientConn &conn) {
  if (!parser_ || parser_->is_done() || conn.pending().empty()) return;
  error_code ec;
  const auto n = parser_->put(asio::buffer(conn.pending().data(), conn.pending().size()), ec);
  if (!ec) conn.consume(n);
}

} // namespace qnet
