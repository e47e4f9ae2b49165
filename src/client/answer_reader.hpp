// The answer to one request as read off its connection: the head (interim 1xx heads passed
// over), then the body's raw pieces (before any decoding), framed by the answer parser.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "client/answer.hpp"
#include "client/conn.hpp"
#include "platform/asio.hpp"

namespace qnet {

class Deadline;

// Bytes taken from a socket at once.
constexpr std::size_t kReadSize = std::size_t{16} * 1024;
// Larger answer heads are refused.
constexpr std::size_t kHeadLimit = std::size_t{1} << 20;

// A raw body piece; empty with `end` at the end.
struct RawPiece {
  std::string data;
  bool end = false;
};

// Contract: readHead() first; once it succeeded, the head stands and readRaw() gives the body
// until its end. reset() readies it for another answer. It stays where it was made (the parser
// refers to the head).
class AnswerReader {
public:
  AnswerReader() = default;
  AnswerReader(const AnswerReader &) = delete;
  AnswerReader &operator=(const AnswerReader &) = delete;

  // Reads one answer head (1xx interim heads passed over) and readies the body; `headRequest`:
  // the answer has no body. A failure past the limit reads as its timeout.
  asio::awaitable<Status> readHead(ClientConn &conn, bool headRequest, const Deadline &deadline);
  // Whether the last readHead() received any byte (a reused connection that yields none had been
  // closed by its peer).
  [[nodiscard]] bool heard() const { return heard_; }
  // The next raw body piece.
  asio::awaitable<Result<RawPiece>> readRaw(ClientConn &conn, const Deadline &deadline);
  // The body has been read to its end.
  [[nodiscard]] bool done() const { return parser_ && parser_->is_done(); }
  // The connection may carry another exchange once the body is done (as far as the answer
  // says: kept alive, framed, no switch of protocols).
  [[nodiscard]] bool reusable() const;
  // Finishes the body from the bytes already received, if they hold all of it.
  void finishFrom(ClientConn &conn);
  void reset() { parser_.reset(); }

  AnswerHead head;

private:
  std::optional<AnswerParser> parser_;
  std::size_t headBytes_ = 0; // the head's size (its trailer shares the head limit)
  bool heard_ = false;
};

} // namespace qnet
