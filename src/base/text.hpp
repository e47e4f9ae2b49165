// base/: small helpers whose exact behaviour the service's replies and log lines depend on (text,
// JSON, hexadecimal digits, the Result type). Uses nothing of ours: only the C++ library and {fmt}.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qnet {

// Double-quoted text with backslash escapes for quotes, backslashes, bytes that are not valid
// UTF-8 (\xff) and characters that are not printable (\n, \x01, \u00a0, \U000e0001); printable
// characters (letters, marks, numbers, punctuation, symbols and the ASCII space) stay as they are.
std::string quote(std::string_view s);

// Strips characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trimSpace(std::string_view s);

// ASCII lower-casing. Only used for tests of containment of ASCII words ("zebra"), for which
// full Unicode lower-casing gives the same answer: no non-ASCII letter lower-cases into a-z
// except KELVIN SIGN (k), which none of those words holds.
std::string asciiLower(std::string_view s);

// The value of an Authorization (or Proxy-Authorization) field for Basic credentials:
// "Basic " and base64 of user ":" password.
std::string basicAuth(std::string_view user, std::string_view password);

// Decimal integer: optional "+" or "-", then one or more ASCII digits, nothing else, within int64.
std::optional<std::int64_t> parseInt64(std::string_view s);

// A span of time in its short form: 5ms, 1.5s, 1s, 2m0s.
std::string formatDuration(std::chrono::nanoseconds d);

// The first `n` bytes of s (all of it when shorter).
inline std::string_view prefixBytes(std::string_view s, std::size_t n) {
  return s.substr(0, std::min(n, s.size()));
}

// A stable sort that allocates nothing for the few elements it is usually given here (reply
// headers, JSON keys): std::stable_sort asks for a buffer on every call.
template <class It, class Less> void smallStableSort(It first, It last, Less less) {
  if (last - first > 32) {
    std::stable_sort(first, last, less);
    return;
  }
  if (first == last) return;
  for (It i = first + 1; i != last; ++i) {
    auto v = std::move(*i);
    It j = i;
    for (; j != first && less(v, *(j - 1)); --j)
      *j = std::move(*(j - 1));
    *j = std::move(v);
  }
}

// Hexadecimal digits, the one table: lower case, then upper case.
inline constexpr char kHexDigits[] = "0123456789abcdef0123456789ABCDEF";
// The digit of v's low four bits.
constexpr char hexDigit(unsigned v, bool upper = false) {
  return kHexDigits[(v & 15U) + (upper ? 16U : 0U)];
}
// Appends byte c as two hexadecimal digits.
inline void appendHexByte(std::string &out, unsigned char c, bool upper = false) {
  out.push_back(hexDigit(c >> 4U, upper));
  out.push_back(hexDigit(c, upper));
}
// The value of a hexadecimal digit (either case), or -1 when c is none.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i, char32_t *cp = nullptr);

} // namespace qnet
