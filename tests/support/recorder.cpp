/*
 * Calls a handler against in-memory ends and parses what it sent. The request body comes from a
 * list of pieces, the reply writer's buffers are appended to one string, and once the coroutine
 * has ended that string is read back into status, fields and body. A reply that is cut short still
 * yields the part that arrived, with complete left false.
 */
#include "support/recorder.hpp"

#include <boost/asio/io_context.hpp>

#include "app/routes.hpp"
#include "base/text.hpp"
#include "shell/front.hpp"
#include "support/loop.hpp"

namespace qtest {

asio::awaitable<boost::system::error_code>
ReplyRecorder::write(std::array<asio::const_buffer, 3> bufs) {
  for (const auto &b : bufs)
    bytes_.append(static_cast<const char *>(b.data()), b.size());
  co_return boost::system::error_code{};
}

asio::awaitable<qnet::RequestPiece> BodyScript::readBody() {
  qnet::RequestPiece piece;
  // The end or the failure comes in a call of its own after the last piece, and further calls
  // repeat it.
  if (next_ < pieces_.size()) {
    piece.data = pieces_[next_++];
  } else if (failure_) {
    piece.error = failure_;
  } else {
    piece.end = true;
  }
  co_return piece;
}

std::string Recorded::header(std::string_view name) const {
  for (const auto &[n, v] : headers)
    if (qnet::asciiLower(n) == qnet::asciiLower(name)) return v;
  return {};
}

namespace {

// Reads the bytes a reply sent: status line, fields, then the body as framed.
Recorded readBack(std::string_view bytes) {
  Recorded out;
  const auto headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return out;
  // The head keeps the CRLF of its last field, so the loop below finds a line end for every field
  // and stops on an empty view.
  std::string_view head = bytes.substr(0, headEnd + 2);
  std::string_view rest = bytes.substr(headEnd + 4);
  const auto lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200" the code takes characters 9 to 11, so 12 is the shortest usable line.
  if (statusLine.size() >= 12) out.status = std::stoi(std::string(statusLine.substr(9, 3)));
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    const auto colon = line.find(':');
    out.headers.emplace_back(line.substr(0, colon), qnet::trimSpace(line.substr(colon + 1)));
    head.remove_prefix(end + 2);
  }
  if (qnet::asciiLower(out.header("Transfer-Encoding")) != "chunked") {
    const std::string length = out.header("Content-Length");
    // Without a Content-Length the body is all that follows the head, and it counts as complete.
    out.body = rest.substr(0, length.empty() ? rest.size() : std::stoul(length));
    out.complete = length.empty() || out.body.size() == std::stoul(length);
    return out;
  }
  while (true) {
    const auto sizeEnd = rest.find("\r\n");
    if (sizeEnd == std::string_view::npos) return out;
    // Chunk sizes are hexadecimal: "a" announces 10 bytes, and n + 2 below also covers the CRLF
    // after them.
    const std::size_t n = std::stoul(std::string(rest.substr(0, sizeEnd)), nullptr, 16);
    rest.remove_prefix(sizeEnd + 2);
    if (n == 0) {
      // Only the blank line may follow the zero chunk; anything more or less leaves the reply
      // incomplete.
      out.complete = rest == "\r\n";
      return out;
    }
    if (rest.size() < n + 2) {
      out.body += rest.substr(0, n);
      return out;
    }
    out.body += rest.substr(0, n);
    rest.remove_prefix(n + 2);
  }
}

asio::awaitable<bool> run(const qnet::Handler &handler, qnet::ResponseWriter &w, qnet::Request &r) {
  co_await handler(w, r);
  co_await w.finish();
  co_return true;
}

} // namespace

Recorded record(const qnet::Handler &handler, const Call &call) {
  BodyScript body(call.body, call.bodyFailure);
  qnet::Request r;
  r.method = call.method;
  r.target = call.target;
  const auto q = call.target.find('?');
  // "/a?b=1" gives the path "/a" and the query "b=1"; without a question mark the whole target is
  // the path.
  r.path = call.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = call.target.substr(q + 1);
  for (const auto &[name, value] : call.headers)
    r.headers.add(name, value);
  r.body = qnet::RequestBody(&body);
  r.remoteAddr = "127.0.0.1:40000";
  r.localAddr = "127.0.0.1:40001";
  ReplyRecorder sink;
  qnet::ResponseWriter w(sink, r);
  asio::io_context io;
  runCoro(io, run(handler, w, r));
  return readBack(sink.bytes());
}

qnet::Handler serviceHandler(const qshell::Context &context) {
  return qshell::makeFront(qapp::serviceRoutes(context));
}

} // namespace qtest
