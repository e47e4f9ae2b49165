/*
 * Text helpers that work on bytes and hold no state. The UTF-8 decoder is the base of quoting and
 * trimming: both step through a string by the length it reports and treat 0 as an invalid byte,
 * which quoting escapes and trimming stops at. Number parsing, duration text, lower-casing and the
 * Basic credentials stand apart from it and look at ASCII or raw bytes only.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/printable_table.hpp"

namespace qnet {

// Returns the length of the sequence at i, 1 to 4, or 0 when it is invalid or cut short; cp may be
// null and is left untouched on 0. i must be inside s, since the first byte is read unchecked.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i, char32_t *cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned c0 = b(0);
  if (c0 < 0x80) {
    if (cp) *cp = c0;
    return 1;
  }
  // Tests the remaining length before reading, so a sequence cut off by the end of the string is
  // refused without reading past it.
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0;
    if (cp) *cp = ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 80 80 would spell code point 0 in three bytes; the first value that needs three is 0x800,
    // written E0 A0 80.
    if (c0 == 0xE0 && b(1) < 0xA0) return 0; // overlong
    if (c0 == 0xED && b(1) > 0x9F) return 0; // surrogates
    if (cp) *cp = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c0 == 0xF0 && b(1) < 0x90) return 0; // overlong
    if (c0 == 0xF4 && b(1) > 0x8F) return 0; // above U+10FFFF
    if (cp)
      *cp = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

namespace {

// Printable: letters, marks, numbers, punctuation and symbols (the ASCII space is handled by the
// caller); everything else outside ASCII is shown as an escape.
bool printable(char32_t c) {
  const auto &t = unicode::kPrintable;
  // Finds the first range that starts above c, so the one before it is the only candidate. This
  // relies on the table being sorted by start, with ranges that do not overlap.
  const auto *it = std::upper_bound(t.begin(), t.end(), c,
                                    [](char32_t v, const unicode::Range &r) { return v < r.lo; });
  return it != t.begin() && c <= std::prev(it)->hi;
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000: return true;
  default: return c >= 0x2000 && c <= 0x200A;
  }
}

} // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8SequenceLength(s, i, &cp);
    if (n == 0) {
      out += "\\x";
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (n == 1) {
      const char c = s[i];
      switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHexByte(out, static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
      }
    } else if (!printable(cp)) {
      if (cp < 0x10000)
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      else
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string_view trimSpace(std::string_view s) {
  // Leading: decode forward.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8SequenceLength(s, start, &cp);
    if (n == 0 || !isWhiteSpace(cp)) break;
    start += n;
  }
  // Trailing: step back over continuation bytes to each sequence's start.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t b = end - 1;
    // Stops at a lead byte or after four bytes, the longest sequence there is. For E3 80 80
    // (U+3000) it goes back two bytes from the last.
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4)
      --b;
    char32_t cp = 0;
    const std::size_t n = utf8SequenceLength(s, b, &cp);
    // The sequence must end exactly at end; otherwise the tail holds stray bytes, and they are
    // kept.
    if (n != end - b || !isWhiteSpace(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// Bytes from 0x80 up are left alone, so UTF-8 text stays intact and the length does not change.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // The negative range reaches one further than the positive one, so the magnitude limit depends
  // on the sign.
  const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<unsigned>(c - '0');
    // Checked before multiplying, so v never passes the limit. At v = 922337203685477580 a
    // positive number may still take the digit 7, but 8 is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negates in unsigned arithmetic, so the magnitude 2^63 becomes the lowest int64_t without
  // signed overflow.
  if (neg) return static_cast<std::int64_t>(~v + 1);
  return static_cast<std::int64_t>(v);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  const std::uint64_t u = neg ? static_cast<std::uint64_t>(-ns) : static_cast<std::uint64_t>(ns);
  std::string out = neg ? "-" : "";
  // Pads the remainder to its full width before stripping zeros from the end: 1050 ns has
  // remainder 50, which becomes "050", then "05", giving "1.05µs". A zero remainder leaves no
  // point at all.
  auto frac = [](std::uint64_t whole, std::uint64_t rem, int digits) {
    std::string f = std::to_string(rem);
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0')
      f.pop_back();
    return std::to_string(whole) + (f.empty() ? "" : "." + f);
  };
  if (u < 1'000) return out + std::to_string(u) + "ns";
  if (u < 1'000'000) return out + frac(u / 1'000, u % 1'000, 3) + "µs";
  if (u < 1'000'000'000) return out + frac(u / 1'000'000, u % 1'000'000, 6) + "ms";
  std::uint64_t secs = u / 1'000'000'000;
  const std::uint64_t nsRem = u % 1'000'000'000;
  const std::uint64_t h = secs / 3600;
  const std::uint64_t m = (secs / 60) % 60;
  secs %= 60;
  if (h) out += std::to_string(h) + "h";
  // Minutes are shown whenever hours are, even when zero: 3600 seconds give "1h0m0s" and 90.5
  // seconds give "1m30.5s".
  if (h || m) out += std::to_string(m) + "m";
  return out + frac(secs, nsRem, 9) + "s";
}

std::string basicAuth(std::string_view user, std::string_view password) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in;
  in.reserve(user.size() + 1 + password.size());
  in.append(user).append(":").append(password);
  std::string out = "Basic ";
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    // Packs up to three bytes into 24 bits, with zeros in place of missing ones.
    for (std::size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    // n input bytes fill n + 1 digits and "=" pads the rest: user "a" with an empty password is
    // the two bytes "a:", which become "YTo=".
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

} // namespace qnet
