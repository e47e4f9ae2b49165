// Scanning JSON text without parsing it: where the first value of a body ends, found while the
// body arrives piece by piece, and the jump over a string's plain bytes both scanners share.
#pragma once

#include <cstddef>
#include <string_view>

namespace qprinter {

// The position of the next '"' or '\\' in s at or after i (s.size() when none). `quote`
// remembers where the next quote is between calls over the same text (start it at 0), so that
// a long string full of escapes is still scanned once.
std::size_t nextQuoteOrEscape(std::string_view s, std::size_t i, std::size_t &quote);

// Finds where the first JSON value of a body ends while the body arrives piece by piece, so
// that reading can stop there. Only a top-level object, array or string can end before the body
// does; anything else (a number, a literal, a syntax error) is decided at the end of the body.
class FirstValueEnd {
public:
  // Feeds the next bytes; true once the first value is complete (the bytes after it in this
  // piece, and later pieces, are not needed).
  bool feed(std::string_view piece);

private:
  int depth_ = 0;
  bool started_ = false, scalar_ = false, inString_ = false, escaped_ = false, done_ = false;
};

} // namespace qprinter
