// The reply of one request, and the framing rules its head follows: status line, Date, a length
// for small replies and chunks (HTTP/1.1) or a close (HTTP/1.0) for large ones, no body for
// HEAD, 1xx, 204 and 304, a sniffed type for a body without one, keep-alive per version.
// Handlers only set headers, a status and write bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/storage_pool.hpp"
#include "http/headers.hpp"
#include "server/request.hpp"

namespace qnet {

// What a connection keeps from one reply to the next, so that a warm connection composes a
// small reply without allocating: the header fields, the body written before the head goes
// out, and the head itself.
struct ReplyStorage {
  Headers headers;
  std::string body;
  std::string head;
};

inline std::size_t heldBytes(const ReplyStorage &s) {
  return s.headers.heldBytes() + s.body.capacity() + s.head.capacity();
}

using ReplyPool = StoragePool<ReplyStorage>;

// What a reply is written to (the connection).
class ReplySink {
public:
  virtual ~ReplySink() = default;
  // Writes whole buffers; an error when the caller has gone or the write stalled.
  virtual asio::awaitable<boost::system::error_code>
  write(std::array<asio::const_buffer, 3> bufs) = 0;
  // Runs once, just before the head goes out: settles an unread request body. True when the
  // connection must close after this reply.
  virtual asio::awaitable<bool> beforeHead() = 0;
  virtual ReplyStorage &storage() = 0;
  // Whether beforeHead() may still read the request body, and so reuse the memory a body piece
  // the handler holds lies in.
  [[nodiscard]] virtual bool bodyUnread() const { return false; }
};

// The framing decision for a reply head.
struct FrameInput {
  int status = 200;
  bool head = false;     // the request is HEAD
  int version = 11;      // 10 or 11
  bool keepAlive = true; // the request and the connection allow another request after this
  bool final = false;    // the handler has returned: all it wrote is in `body`
  std::string_view body; // bytes written but not sent yet
  std::string_view date; // the Date value to add when the handler set none
};
struct Frame {
  bool bodyAllowed = true;
  std::optional<std::uint64_t> length; // the declared length, the handler's or ours
  bool chunked = false;
  bool closeDelimited = false; // HTTP/1.0 without a length: the close ends the body
  bool keepAlive = true;
};
// Decides the framing; appends the header lines the server adds (each ending in CRLF) to
// `extra`, and removes from `headers` what must not go out (a length or transfer coding for a
// reply without body, the type too for 304, a Connection header that a close replaces).
Frame frameReply(const FrameInput &in, Headers &headers, std::string &extra);

bool bodyAllowedForStatus(int status);

// The head goes out with the first write that passes 2048 bytes, or when the handler returns;
// until then headers and status may change.
class ResponseWriter {
public:
  ResponseWriter(ReplySink &sink, const Request &req);
  ResponseWriter(const ResponseWriter &) = delete;
  ResponseWriter &operator=(const ResponseWriter &) = delete;

  Headers &header() { return headers_; }
  // Sets the status once; later calls are ignored.
  void writeHeader(int status);
  // Writes body bytes (status 200 if none was set). False once the caller has gone.
  asio::awaitable<bool> write(std::string_view data);
  // Sends the head (and what is buffered) now, without waiting for 2048 bytes or the end.
  asio::awaitable<bool> flush();
  // Bytes the handler has written (accepted by write), whether sent yet or not.
  [[nodiscard]] std::uint64_t bytesWritten() const { return written_; }
  [[nodiscard]] bool headSent() const { return headSent_; }
  [[nodiscard]] int status() const { return status_; }
  // Drops what was written but not yet sent (nothing has reached the caller), so another reply
  // can take its place. False once the head has gone out.
  bool discard();
  // Why the last write failed ("write: broken pipe"), empty while none has.
  [[nodiscard]] const std::string &writeError() const { return writeError_; }
  // Ends the connection without completing the reply, so the caller sees an incomplete transfer.
  void abort() { aborted_ = true; }

  // Server side: completes the reply once the handler has returned.
  asio::awaitable<void> finish();
  [[nodiscard]] bool keepAlive() const { return keepAlive_ && !aborted_ && !failed_; }

private:
  // Sends the head with the buffered body, then `more` (body bytes not buffered).
  asio::awaitable<bool> sendHead(bool final, std::string_view more = {});
  asio::awaitable<bool> sendRaw(std::string_view a, std::string_view b = {},
                                std::string_view c = {});

  ReplySink &sink_;
  const Request &req_;
  Headers &headers_;    // the handler's header fields
  std::string &buffer_; // body written before the head goes out
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool bodyAllowed_ = true;
  bool isHead_ = false;
  bool keepAlive_ = true;
  bool aborted_ = false;
  bool failed_ = false;
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t written_ = 0;
  std::uint64_t sentBody_ = 0;
  std::string writeError_;
};

} // namespace qnet
