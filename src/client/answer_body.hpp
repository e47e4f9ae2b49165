// Framing an answer's body, bounded against a peer that never ends a chunk line or a trailer:
// body bytes are taken a bounded piece at a time, a chunk line (with its extensions) may not
// pass 4 KiB, and the trailer section gets only the room the head limit leaves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/answer.hpp"

namespace qnet {

// The most body bytes one step takes.
constexpr std::size_t kBodyStep = std::size_t{16} * 1024;

struct BodyStep {
  std::size_t used = 0;             // bytes of the input parsed (to be dropped from it)
  std::optional<std::string> error; // the body cannot be read ("malformed chunked encoding")
};

// Parses body bytes from `in` (received and not yet parsed), appending the body's bytes to
// `piece`. Nothing used and no error: more bytes are needed. The trailer section counts against
// the head limit, with the head's `headBytes` already taken.
BodyStep putBody(AnswerParser &parser, std::string_view in, std::string &piece,
                 std::size_t headBytes, std::size_t headLimit);

} // namespace qnet
