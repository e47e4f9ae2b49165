#include "printer/json_scan.hpp"

#include <cstring>

namespace qprinter {

std::size_t nextQuoteOrEscape(std::string_view s, std::size_t i, std::size_t &quote) {
  if (quote < i || quote == 0) {
    const auto *q = static_cast<const char *>(std::memchr(s.data() + i, '"', s.size() - i));
    quote = q ? static_cast<std::size_t>(q - s.data()) : s.size();
  }
  const auto *b = static_cast<const char *>(std::memchr(s.data() + i, '\\', quote - i));
  return b ? static_cast<std::size_t>(b - s.data()) : quote;
}

bool FirstValueEnd::feed(std::string_view piece) {
  std::size_t quote = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (done_) break;
    const char c = piece[i];
    if (inString_ && !escaped_ && c != '"' && c != '\\') {
      // Most of a job is one long string: jump to its next quote or backslash.
      i = nextQuoteOrEscape(piece, i, quote) - 1;
      continue;
    }
    if (inString_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"') {
        inString_ = false;
        done_ = depth_ == 0;
      }
      continue;
    }
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      started_ = true;
      // A scalar ends only at a delimiter or the end of the body: wait for the end.
      scalar_ = c != '{' && c != '[' && c != '"';
    }
    if (scalar_) return false;
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ <= 0) done_ = true;
    }
  }
  return done_;
}

} // namespace qprinter
