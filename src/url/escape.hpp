// Percent-escaping: the characters each part of a URL carries raw, and %XX for the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace qnet {

// A-Z a-z 0-9 - . _ ~
constexpr bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// RFC 3986 sub-delimiters: ! $ & ' ( ) * + , ; =
constexpr bool isSubDelim(unsigned char c) {
  return c != 0 &&
         std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Appends byte c as %XX (upper-case digits).
inline void appendEscaped(std::string &out, unsigned char c) {
  out.push_back('%');
  appendHexByte(out, c, true);
}

// s with every byte that `keep` refuses written as %XX.
template <typename Keep> std::string escapeExcept(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c))
      out.push_back(ch);
    else
      appendEscaped(out, c);
  }
  return out;
}

// Percent-decoding: %XX becomes its byte; "+" stays in a path and becomes a blank in a query
// component. None when a "%" is not followed by two hex digits.
std::optional<std::string> unescapePath(std::string_view s);
std::optional<std::string> unescapeQuery(std::string_view s);
// The same decoded into `out` (its text replaced, its storage reused); false where none.
bool unescapeQuery(std::string_view s, std::string &out);

// Query-component escaping: A-Z a-z 0-9 - . _ ~ stay, blank becomes "+", others %XX upper-case.
std::string queryEscape(std::string_view s);

// Writes a decoded path in escaped form (what a URL path may carry raw stays raw).
std::string escapePath(std::string_view path);
// Whether a raw path is a valid escaped form of `decoded` that may be written as it stands.
bool rawPathUsable(std::string_view raw, std::string_view decoded);

// Bytes outside ASCII as %XX, the rest as it stands (a Location value sent as it was built).
std::string escapeNonASCII(std::string_view s);

} // namespace qnet
