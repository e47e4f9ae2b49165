#include "printer/printer_form.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"
#include "platform/big_buffer.hpp"

namespace qprinter {

std::string buildPrinterURL(std::string_view host, std::int64_t port) {
  if (port == 80) return fmt::format("http://{}", host);
  return fmt::format("http://{}:{}", host, port);
}

std::string cleanZPL(std::string_view zpl) {
  const std::string_view t = qnet::trimSpace(zpl);
  std::string out;
  qnet::reserveLarge(out, t.size());
  // What lies between the characters removed goes in whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c != '\r' && c != '\n' && c != '\t' && c != '\f') continue;
    out.append(t.substr(run, i - run));
    run = i + 1;
  }
  out.append(t.substr(run));
  return out;
}

namespace {

// What each byte of the ZPL text becomes in the form: 0 dropped (CR, LF, tab, form feed), 1 kept
// (letters, digits, "-", ".", "_"; a blank becomes "+"), 3 escaped (everything else, "~" too).
constexpr std::array<std::uint8_t, 256> kFormWidth = [] {
  std::array<std::uint8_t, 256> w{};
  for (int c = 0; c < 256; ++c) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == ' ';
    w[static_cast<std::size_t>(c)] = keep ? 1 : 3;
  }
  for (const char c : {'\r', '\n', '\t', '\f'})
    w[static_cast<unsigned char>(c)] = 0;
  return w;
}();

bool keptAsIs(unsigned char c) { return kFormWidth[c] == 1 && c != ' '; }

// How many bytes from `p` on go into the form as they are (up to `n`). Label pictures are long
// runs of such bytes: with SSE2 (every x86-64 processor) sixteen are judged at once.
std::size_t keptRun(const char *p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i below0 = _mm_set1_epi8('0' - 1), above9 = _mm_set1_epi8('9' + 1);
  const __m128i belowA = _mm_set1_epi8('a' - 1), aboveZ = _mm_set1_epi8('z' + 1);
  const __m128i lowerBit = _mm_set1_epi8(0x20), dash = _mm_set1_epi8('-');
  const __m128i dot = _mm_set1_epi8('.'), underscore = _mm_set1_epi8('_');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    // Signed comparisons: bytes from 0x80 up are negative and fall outside every range.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below0), _mm_cmpgt_epi8(above9, v));
    const __m128i folded = _mm_or_si128(v, lowerBit); // 'A'..'Z' onto 'a'..'z'
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, belowA), _mm_cmpgt_epi8(aboveZ, folded));
    const __m128i mark = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dash), _mm_cmpeq_epi8(v, dot)),
                                      _mm_cmpeq_epi8(v, underscore));
    const auto kept =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(digit, letter), mark)));
    if (kept != 0xFFFFU) return i + static_cast<std::size_t>(__builtin_ctz(~kept));
  }
#endif
  while (i < n && keptAsIs(static_cast<unsigned char>(p[i])))
    ++i;
  return i;
}

} // namespace

std::string printerFormFor(std::string_view zpl, FormVariant v) {
  const std::string_view t = qnet::trimSpace(zpl);
  constexpr std::string_view head = "data=";
  const std::string_view tail = v == FormVariant::Print
                                    ? "&dev=R&oname=UNKNOWN&otype=ZPL&print=print&pw="
                                    : "&dev=R&oname=UNKNOWN&otype=ZPL&prev=preview&pw=";
  std::size_t n = head.size() + tail.size();
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::size_t kept = keptRun(t.data() + i, t.size() - i);
    n += kept;
    i += kept;
    if (i < t.size()) n += kFormWidth[static_cast<unsigned char>(t[i])];
  }
  std::string out;
  qnet::reserveLarge(out, n);
  out.append(head);
  // Runs of bytes that stay as they are go in whole; the others one by one.
  std::size_t run = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    i += keptRun(t.data() + i, t.size() - i);
    if (i == t.size()) break;
    const auto c = static_cast<unsigned char>(t[i]);
    out.append(t.substr(run, i - run));
    run = i + 1;
    if (kFormWidth[c] == 0) continue;
    if (c == ' ') {
      out.push_back('+');
      continue;
    }
    const char esc[3] = {'%', qnet::hexDigit(c >> 4U, true), qnet::hexDigit(c, true)};
    out.append(esc, 3);
  }
  out.append(t.substr(run));
  out.append(tail);
  return out;
}

} // namespace qprinter
