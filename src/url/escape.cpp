/*
 * Decodes and writes percent-escapes for paths and query components. The decoders share one loop
 * and differ only in how they read "+"; the path and non-ASCII writers differ only in the test
 * that says which bytes stay raw. A path's raw form can be checked against its decoded form, since
 * decoding loses which characters were escaped.
 */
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

// Clears out before reading s, so s must not view out's own text. After a false return, out holds
// only what was decoded before the bad escape.
bool unescape(std::string_view s, bool plusIsSpace, std::string &out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%2" the "%" is at 1, and 1 + 2 reaches the size
      // 3, so it fails.
      if (i + 2 >= s.size()) return false;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For "%C3" this is 12 * 16 + 3 = 195, one byte; a character of several bytes comes together
      // over several rounds.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  if (!unescape(s, plusIsSpace, out)) return std::nullopt;
  return out;
}

} // namespace

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }
bool unescapeQuery(std::string_view s, std::string &out) { return unescape(s, true, out); }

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
  // Decoded as it is read and compared on the way (a path as usual is checked without a copy).
  std::size_t j = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return false;
      const int hi = hexValue(raw[i + 1]);
      const int lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (!pathAllowsRaw(static_cast<unsigned char>(c))) {
      return false;
    }
    // The length is tested first, so decoded is not read past its end when raw decodes to more.
    // Raw "/a%2Fb" matches "/a/b".
    if (j == decoded.size() || decoded[j] != c) return false;
    ++j;
  }
  return j == decoded.size();
}

std::string escapeNonASCII(std::string_view s) {
  // "%" is ASCII and stays, so escapes already in the text are not escaped twice.
  return escapeExcept(s, [](unsigned char c) { return c < 0x80; });
}

} // namespace qnet
