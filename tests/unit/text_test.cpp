#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "http/headers.hpp"
#include "http/sniff.hpp"

using namespace qnet;

TEST(Quote, EscapesWhatMustBeEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"/printer", R"("/printer")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"yes", R"("yes")"},
      {"é日本", "\"é日本\""},
      {"\xff", R"("\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      // Non-ASCII spaces, separators and format characters are escaped; so are private use and
      // unassigned code points; marks, symbols and supplementary letters stay.
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"\xe2\x80\xa8\xe2\x80\x8b\xe3\x80\x80", R"("\u2028\u200b\u3000")"},
      {"\xc2\xad\xef\xbb\xbf", R"("\u00ad\ufeff")"},
      {"\xee\x80\x80\xcd\xb8", R"("\ue000\u0378")"},
      {"\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf", R"("\U000e0001\U0010ffff")"},
      {"e\xcc\x81\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x90\x80\x80\xef\xbf\xbd",
       "\"e\xcc\x81\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x90\x80\x80\xef\xbf\xbd\""},
  };
  for (const auto &[in, want] : cases)
    EXPECT_EQ(quote(in), want) << want;
}

TEST(Hex, OneTableBothCases) {
  std::string out;
  for (const unsigned char c : {0x00, 0x0f, 0xa5, 0xff}) {
    appendHexByte(out, c);
    appendHexByte(out, c, true);
  }
  EXPECT_EQ(out, "00000f0Fa5A5ffFF");
  const std::pair<char, int> values[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},
                                         {'g', -1}, {'G', -1}, {'%', -1}, {'\0', -1}};
  for (const auto &[c, v] : values)
    EXPECT_EQ(hexValue(c), v) << c;
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trimSpace("\xc2\xa0 a \xc2\xa0"), "a"); // no-break space
  EXPECT_EQ(trimSpace("\xe2\x80\x83"
                      "a"
                      "\xe3\x80\x80"),
            "a");                       // em space, ideographic space
  EXPECT_EQ(trimSpace("\xc2\x85"), ""); // next line
  EXPECT_EQ(trimSpace("a\xc3\xa9"), "a\xc3\xa9");
  EXPECT_EQ(trimSpace("   "), "");
}

TEST(ParseInt64, DecimalWithOptionalSign) {
  EXPECT_EQ(parseInt64("80"), 80);
  EXPECT_EQ(parseInt64("+80"), 80);
  EXPECT_EQ(parseInt64("-1"), -1);
  EXPECT_EQ(parseInt64("0"), 0);
  EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
  for (const char *bad :
       {"", "+", "-", " 80", "80 ", "8.0", "1_000", "9223372036854775808", "0x10", "٣"})
    EXPECT_FALSE(parseInt64(bad).has_value()) << bad;
}

TEST(FormatDuration, ShortForms) {
  using namespace std::chrono;
  EXPECT_EQ(formatDuration(milliseconds(5)), "5ms");
  EXPECT_EQ(formatDuration(milliseconds(640)), "640ms");
  EXPECT_EQ(formatDuration(seconds(1)), "1s");
  EXPECT_EQ(formatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatDuration(seconds(120)), "2m0s");
}

TEST(HTTPDate, AgreesWithTheCLibrary) {
  // Leap days, century years, year ends and the far side of 2038, against gmtime_r + strftime.
  const std::time_t fixed[] = {0,          784111777,  951782400,  951868799,  1709164800,
                               1735689599, 1735689600, 2147483647, 2147483648, 4107542399};
  std::vector<std::time_t> moments(std::begin(fixed), std::end(fixed));
  for (std::time_t t = 0; t < 4'200'000'000; t += 7'777'777)
    moments.push_back(t);
  for (const std::time_t t : moments) {
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char want[64];
    const auto n = std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(qnet::formatHTTPDate(t), std::string(want, n)) << t;
  }
  EXPECT_EQ(qnet::formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(JsonEncoder, SortedCompactWithLineFeed) {
  JsonObject o;
  o.emplace_back("resolution", std::int64_t{203});
  o.emplace_back("ok", true);
  o.emplace_back("prefix", std::string());
  o.emplace_back("model", std::string("XY-203dpi ZPL"));
  EXPECT_EQ(encodeJsonObject(o),
            R"({"model":"XY-203dpi ZPL","ok":true,"prefix":"","resolution":203})"
            "\n");
  JsonObject e;
  e.emplace_back("ok", false);
  e.emplace_back("error", std::string("x"));
  EXPECT_EQ(encodeJsonObject(e), R"({"error":"x","ok":false})"
                                 "\n");
}

TEST(JsonEncoder, Escaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\", R"("a\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\x7f"
       "é",
       "\"\x7f"
       "é\""},
      {"a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto &[in, want] : cases) {
    SCOPED_TRACE(want);
    std::string out;
    appendJsonString(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(Sniff, CommonTypes) {
  EXPECT_EQ(sniffContentType("  <html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType("<H1>Zebra</h1>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType("<?xml version"), "text/xml; charset=utf-8");
  EXPECT_EQ(sniffContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(sniffContentType("GIF89a..."), "image/gif");
  EXPECT_EQ(sniffContentType("\xff\xd8\xff\xe0"), "image/jpeg");
  EXPECT_EQ(sniffContentType("%PDF-1.4"), "application/pdf");
  EXPECT_EQ(sniffContentType("hello"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string("a\0b", 3)), "application/octet-stream");
}

TEST(Sniff, MaskedSignatures) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      // Byte order marks need four bytes: a bare mark is text.
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"s, "text/plain; charset=utf-8"},
      {"\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x20\x30\x40WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x20\x30\x40"
       "AVI LIST"s,
       "video/avi"},
      {"FORM\x01\x02\x03\x04"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x04"s, "audio/mpeg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp41isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"OTTO"s, "font/otf"},
      {"wOF2...."s, "font/woff2"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"  <?xml"s, "text/xml; charset=utf-8"},
      {" \n<!-- x"s, "text/html; charset=utf-8"},
  };
  for (const auto &[in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(sniffContentType(in), want);
  }
}
