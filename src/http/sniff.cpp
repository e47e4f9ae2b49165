/*
 * Names a body's media type by running a fixed sequence of tests over its first bytes; the first
 * test that succeeds decides. HTML tags are tried past any leading whitespace, then a table of
 * byte signatures, then the MP4 box, then a second signature table. Data that none of them
 * recognises is called binary or plain text by whether it holds certain control bytes. The tables
 * are constant and no state is kept between calls.
 */
#include "http/sniff.hpp"

#include <array>
#include <cstdint>

namespace qnet {

namespace {

using namespace std::string_view_literals;

bool isWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// An HTML tag name (upper-case in the table, matched in any case) followed by a blank or ">".
bool htmlTag(std::string_view d, std::string_view sig) {
  // One byte more than the tag is needed, for the character that ends it: "<B" alone at the end of
  // the data is no match.
  if (d.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    auto c = static_cast<unsigned char>(d[i]);
    // Clearing bit 0x20 turns 'b' (0x62) into 'B' (0x42). Only letter positions are folded, since
    // the same mask would turn '1' (0x31) into 0x11 and "<H1" could never match.
    if (sig[i] >= 'A' && sig[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(sig[i])) return false;
  }
  // Because the tag must end here, "<BODY>" is not taken for "<B": the byte after "<B" is 'O'.
  const char end = d[sig.size()];
  return end == ' ' || end == '>';
}

// Pattern and mask of equal length: each data byte, masked, must equal the pattern's byte. An
// empty mask means all bits count.
struct Masked {
  // The pattern itself is not masked when compared, so it must hold zero bits wherever the mask
  // does, or the entry can never match.
  std::string_view pat;
  std::string_view mask;
  const char *type;
  // When set, the pattern is tried after the leading whitespace instead of at the very first byte.
  bool skipWs = false;
};

bool matches(std::string_view data, const Masked &m) {
  // Masked-out positions count towards the length too: a mark of EF BB BF with nothing after it is
  // too short for its four-byte pattern.
  if (data.size() < m.pat.size()) return false;
  for (std::size_t i = 0; i < m.pat.size(); ++i) {
    const auto mask = m.mask.empty() ? 0xFFu : static_cast<unsigned char>(m.mask[i]);
    // Both sides go through unsigned char, as a signed char of 0xFF would widen to -1 and never
    // equal 255.
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(m.pat[i]))
      return false;
  }
  return true;
}

// The ISO base media file type box naming an "mp4" brand.
bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i]));
  };
  const std::uint32_t boxSize = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  // The whole box must lie within the data given, which also keeps the reads below in bounds. A
  // size of zero passes here but leaves the loop nothing to test.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each: a box of 24 bytes has them tested at 8, 16 and 20. Three letters
  // are compared, so "mp41" and "mp42" both count.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue; // the major brand's version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as are bytes from
// 0x80 up, so UTF-8 text does not count as binary.
bool binaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Letters must be upper-case here, because only those positions are folded. Order does not affect
// the result, as each entry leads to the same type.
constexpr std::array kHtml = {"<!DOCTYPE HTML"sv,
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

// In the order they are tried, after the HTML tags.
const std::array kSignatures = {
    Masked{"<?xml"sv, {}, "text/xml; charset=utf-8", true},
    Masked{"%PDF-"sv, {}, "application/pdf"},
    Masked{"%!PS-Adobe-"sv, {}, "application/postscript"},
    // Byte order marks: four bytes of which only the mark counts.
    Masked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Masked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    Masked{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Masked{"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    Masked{"BM"sv, {}, "image/bmp"},
    Masked{"GIF87a"sv, {}, "image/gif"},
    Masked{"GIF89a"sv, {}, "image/gif"},
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Masked{"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    Masked{"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    Masked{".snd"sv, {}, "audio/basic"},
    Masked{"FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Masked{"ID3"sv, {}, "audio/mpeg"},
    Masked{"OggS\x00"sv, {}, "application/ogg"},
    Masked{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"},
};

// After the mp4 box test.
const std::array kLater = {
    Masked{"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    // 34 bytes of anything, then "LP".
    Masked{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"},
    Masked{"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    Masked{"OTTO"sv, {}, "font/otf"},
    Masked{"ttcf"sv, {}, "font/collection"},
    Masked{"wOFF"sv, {}, "font/woff"},
    Masked{"wOF2"sv, {}, "font/woff2"},
    Masked{"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    Masked{"PK\x03\x04"sv, {}, "application/zip"},
    Masked{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    Masked{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    Masked{"\x00\x61\x73\x6D"sv, {}, "application/wasm"},
};

} // namespace

std::string sniffContentType(std::string_view data) {
  // Every later test sees this cut, so an MP4 box longer than 512 bytes is not recognised.
  data = data.substr(0, 512);
  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWs(static_cast<unsigned char>(data[firstNonWs])))
    ++firstNonWs;
  // An empty or all-blank body leaves this empty, matches nothing and ends as plain text.
  const std::string_view trimmed = data.substr(firstNonWs);
  for (const auto sig : kHtml)
    if (htmlTag(trimmed, sig)) return "text/html; charset=utf-8";
  for (const auto &m : kSignatures)
    if (matches(m.skipWs ? trimmed : data, m)) return m.type;
  if (isMP4(data)) return "video/mp4";
  for (const auto &m : kLater)
    if (matches(data, m)) return m.type;
  // Starting after the whitespace loses nothing, since none of the skipped bytes is a binary one.
  for (const char c : trimmed)
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

} // namespace qnet
