#include "url/idna.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/idna_lookup.hpp"

namespace qnet {

namespace {

bool plainASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

// The code point that starts at s[i], and its length in bytes (U+FFFD and 1 when invalid).
char32_t codePoint(std::string_view s, std::size_t i, std::size_t &len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    cp = cp << 6 | (b & 0x3F);
  }
  return cp;
}

// Why `name` cannot be converted: first a character no name may hold (ASCII ones by the STD3
// rules), then the first label that fails alone.
std::string whyNot(std::string_view name) {
  std::string ignored;
  for (std::size_t i = 0, len = 0; i < name.size(); i += len) {
    const char32_t cp = codePoint(name, i, len);
    bool refused = false;
    if (cp < 0x80) {
      refused = !plainASCII(name.substr(i, 1));
    } else if (cp == 0xFFFD && len == 1) {
      refused = true;
    } else {
      refused = idnaToAscii(name.substr(i, len), ignored) == IdnaOutcome::Disallowed;
    }
    if (refused)
      return fmt::format("idna: disallowed rune U+{:04X}", static_cast<std::uint32_t>(cp));
  }
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const auto label = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    if (!label.empty() && idnaToAscii(label, ignored) != IdnaOutcome::Converted)
      return "idna: invalid label " + quote(label);
  }
  return "idna: invalid label " + quote(name);
}

} // namespace

Result<std::string> asciiHostName(std::string_view name) {
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (std::all_of(name.begin(), name.end(), ascii)) return std::string(name);
  // (The library lets ASCII characters through that the STD3 rules refuse: "_", a blank.)
  const bool std3 = std::all_of(name.begin(), name.end(), [&](char c) {
    return !ascii(c) || plainASCII({&c, 1});
  });
  std::string out;
  if (std3 && name.find('\0') == std::string_view::npos &&
      idnaToAscii(name, out) == IdnaOutcome::Converted)
    return out;
  return fail(whyNot(name));
}

} // namespace qnet
