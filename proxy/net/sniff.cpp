/*
 * Guesses a content type from the leading bytes of a body. The checks run in a fixed order and the
 * first hit wins: HTML tags and the XML mark, both looked for behind leading blanks, then exact
 * byte signatures at the very start, then WebP inside RIFF. What is left is split by whether a
 * binary control byte occurs, so empty data ends as UTF-8 text.
 */
#include "proxy/net/sniff.hpp"

#include <array>

namespace qnet {

namespace {

bool isWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view skipWs(std::string_view d) {
  while (!d.empty() && isWs(static_cast<unsigned char>(d.front())))
    d.remove_prefix(1);
  return d;
}

// An HTML tag name (upper-case in the table) followed by a blank or ">".
bool htmlTag(std::string_view d, std::string_view sig) {
  // One byte more than the tag is needed, because that byte decides: "<body>" fails "<B" at its
  // "o" and passes "<BODY" at its ">". A tag at the very end of the data does not count.
  if (d.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    auto c = static_cast<unsigned char>(d[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    if (c != static_cast<unsigned char>(sig[i])) return false;
  }
  const char end = d[sig.size()];
  return end == ' ' || end == '>';
}

bool startsWith(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, so text may hold
// them; bytes from 0x80 up do not count as binary either.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

} // namespace

std::string sniffContentType(std::string_view data) {
  using namespace std::string_view_literals;
  // Cut before blanks are skipped, so leading blanks use up part of the 512 bytes.
  data = data.substr(0, 512);
  const std::string_view trimmed = skipWs(data);
  static constexpr std::array htmlSigs = {"<!DOCTYPE HTML"sv,
                                          "<HTML"sv,
                                          "<HEAD"sv,
                                          "<SCRIPT"sv,
                                          "<IFRAME"sv,
                                          "<H1"sv,
                                          "<DIV"sv,
                                          "<FONT"sv,
                                          "<TABLE"sv,
                                          "<A"sv,
                                          "<STYLE"sv,
                                          "<TITLE"sv,
                                          "<B"sv,
                                          "<BODY"sv,
                                          "<BR"sv,
                                          "<P"sv,
                                          "<!--"sv};
  for (const auto sig : htmlSigs)
    if (htmlTag(trimmed, sig)) return "text/html; charset=utf-8";
  if (startsWith(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  struct Exact {
    std::string_view sig;
    const char *type;
  };
  // The sv suffix takes the length from the literal, so signatures with zero bytes inside keep
  // their full length; a plain char pointer would end at the first zero.
  static constexpr std::array exact = {
      Exact{"%PDF-"sv, "application/pdf"},
      Exact{"%!PS-Adobe-"sv, "application/postscript"},
      Exact{"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      Exact{"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      Exact{"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      Exact{"\x00\x00\x01\x00"sv, "image/x-icon"},
      Exact{"\x00\x00\x02\x00"sv, "image/x-icon"},
      Exact{"BM"sv, "image/bmp"},
      Exact{"GIF87a"sv, "image/gif"},
      Exact{"GIF89a"sv, "image/gif"},
      Exact{"\x89PNG\r\n\x1A\n"sv, "image/png"},
      Exact{"\xFF\xD8\xFF"sv, "image/jpeg"},
      Exact{"OggS\x00"sv, "application/ogg"},
      Exact{"\x1F\x8B\x08"sv, "application/x-gzip"},
      Exact{"PK\x03\x04"sv, "application/zip"},
      Exact{"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto &e : exact)
    if (startsWith(data, e.sig)) return e.type;
  // Bytes 4 to 7 may hold anything. The six bytes from offset 8 end at 14, hence the size check.
  if (data.size() >= 14 && startsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP")
    return "image/webp";
  for (const char c : data)
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

} // namespace qnet
