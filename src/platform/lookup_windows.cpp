#include "platform/lookup.hpp"

#include <cstdint>

namespace qnet {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The classic forms an IPv4 address may take in the C library's reading (inet_aton, which
// Windows lacks): one to four parts, each decimal, octal (leading 0) or hex (0x); the last part
// fills the bytes left. Text after a blank is ignored, as there.
bool classicIPv4(const std::string &host) {
  std::uint64_t parts[4] = {};
  std::size_t n = 0;
  std::size_t i = 0;
  for (;;) {
    if (i >= host.size() || !digit(host[i])) return false;
    std::uint64_t v = 0;
    unsigned base = 10;
    if (host[i] == '0') {
      ++i;
      base = 8;
      // "0x" needs a hex digit after it; else the 0 stands alone and the x ends the number.
      if (i + 1 < host.size() && (host[i] == 'x' || host[i] == 'X') && hexDigit(host[i + 1])) {
        base = 16;
        ++i;
      }
    }
    for (; i < host.size(); ++i) {
      const char c = host[i];
      unsigned d = 0;
      if (digit(c)) {
        if (base == 8 && c > '7') return false;
        d = static_cast<unsigned>(c - '0');
      } else if (base == 16 && hexDigit(c)) {
        d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        break;
      }
      v = v * base + d;
      if (v > 0xFFFFFFFF) return false;
    }
    parts[n++] = v;
    if (i < host.size() && host[i] == '.') {
      if (n == 4 || v > 0xFF) return false;
      ++i;
      continue;
    }
    break;
  }
  if (i < host.size() && !space(host[i])) return false;
  const std::uint64_t lastMax = n == 1 ? 0xFFFFFFFF : n == 2 ? 0xFFFFFF : n == 3 ? 0xFFFF : 0xFF;
  return parts[n - 1] <= lastMax;
}

// Plain dotted-decimal IPv4: four decimal parts up to 255, no leading zeros, nothing else.
bool dottedDecimal(const std::string &host) {
  std::size_t parts = 0;
  std::size_t i = 0;
  while (i < host.size()) {
    const std::size_t start = i;
    unsigned v = 0;
    while (i < host.size() && digit(host[i]) && i - start < 4)
      v = v * 10 + (host[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && host[start] == '0')) return false;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.' || parts == 4) return false;
    ++i;
    if (i == host.size()) return false;
  }
  return parts == 4;
}

} // namespace

bool oddNumericHost(const std::string &host) { return classicIPv4(host) && !dottedDecimal(host); }

} // namespace qnet
