#include "url/escape.hpp"

namespace qnet {

namespace {

// Characters a path carries without escaping when written from its decoded form.
bool pathKeepsRaw(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
  case '$':
  case '&':
  case '+':
  case ',':
  case '/':
  case ':':
  case ';':
  case '=':
  case '@': return true;
  default: return false;
  }
}

// Characters a raw path may hold as written (besides valid %XX escapes).
bool pathAllowsRaw(unsigned char c) {
  if (pathKeepsRaw(c)) return true;
  switch (c) {
  case '!':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '[':
  case ']': return true;
  default: return false;
  }
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

} // namespace

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 2 + 8);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) { return escapeExcept(path, pathKeepsRaw); }

bool rawPathUsable(std::string_view raw, std::string_view decoded) {
  for (const char ch : raw)
    if (ch != '%' && !pathAllowsRaw(static_cast<unsigned char>(ch))) return false;
  auto again = unescapePath(raw);
  return again && *again == decoded;
}

std::string escapeNonASCII(std::string_view s) {
  return escapeExcept(s, [](unsigned char c) { return c < 0x80; });
}

} // namespace qnet
