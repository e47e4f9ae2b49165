#include "printer/job.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.hpp"
#include "platform/big_buffer.hpp"
#include "url/url.hpp"

namespace qprinter {

namespace {

namespace json = boost::json;

// The position of the next '"' or '\\' in s at or after i (s.size() when none). `quote`
// remembers where the next quote is between calls over the same text (start it at 0), so that
// a long string full of escapes is still scanned once.
std::size_t nextQuoteOrEscape(std::string_view s, std::size_t i, std::size_t &quote) {
  if (quote < i || quote == 0) {
    const auto *q = static_cast<const char *>(std::memchr(s.data() + i, '"', s.size() - i));
    quote = q ? static_cast<std::size_t>(q - s.data()) : s.size();
  }
  const auto *b = static_cast<const char *>(std::memchr(s.data() + i, '\\', quote - i));
  return b ? static_cast<std::size_t>(b - s.data()) : quote;
}

// Two things the parser rejects that a job body may hold, rewritten in one pass before parsing:
// - unpaired surrogate escapes (\ud800 alone) become \ufffd: the job's text gets U+FFFD there;
// - an exponent of more than four digits becomes 9999: such a number is well-formed, so an
//   unknown member holding it is skipped, and in a known field it is still a fraction (a type
//   error), while the parser would stop at an exponent beyond int range.
// Returns nothing when the body needs no change, so the common case copies nothing.
std::optional<std::string> mendForParser(std::string_view in) {
  auto hex4 = [&](std::size_t i) -> int {
    if (i + 4 > in.size()) return -1;
    int v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const char c = in[k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return -1;
    }
    return v;
  };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::optional<std::string> res;
  std::size_t copied = 0; // in[0, copied) is already in res
  auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    if (!res) res.emplace().reserve(in.size());
    res->append(in.substr(copied, from - copied));
    res->append(with);
    copied = to;
  };
  bool inString = false;
  std::size_t quote = 0; // where the next quote is (see nextQuoteOrEscape)
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (inString && c != '"' && c != '\\') {
      // Inside a string only its end and escapes matter: jump to the next of either.
      i = nextQuoteOrEscape(in, i, quote) - 1;
      continue;
    }
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if ((c == 'e' || c == 'E') && i > 0 && isDigit(in[i - 1])) {
        std::size_t k = i + 1;
        if (k < in.size() && (in[k] == '+' || in[k] == '-')) ++k;
        std::size_t end = k;
        while (end < in.size() && isDigit(in[end]))
          ++end;
        if (end - k > 4) replace(k, end, "9999");
        i = end - 1;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= in.size()) continue;
    if (in[i + 1] != 'u' || hex4(i + 2) < 0) {
      ++i;
      continue;
    }
    const int cu = hex4(i + 2);
    if (cu >= 0xD800 && cu <= 0xDBFF && i + 7 < in.size() && in[i + 6] == '\\' &&
        in[i + 7] == 'u' && hex4(i + 8) >= 0xDC00 && hex4(i + 8) <= 0xDFFF) {
      i += 11;
      continue;
    }
    if (cu >= 0xD800 && cu <= 0xDFFF) replace(i, i + 6, "\\ufffd");
    i += 5;
  }
  if (res) res->append(in.substr(copied));
  return res;
}

// Invalid UTF-8 bytes become U+FFFD, one for each byte.
std::string fixUTF8(std::string s) {
  std::size_t i = 0;
  // ASCII eight bytes at a time (label texts are ASCII, and long).
  for (std::uint64_t w = 0; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80)
    ++i;
  if (i == s.size()) return s;
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    const std::size_t n = qnet::utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

enum class Field { None, IP, Port, Prefix, ZPL };

Field fieldFor(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> names[] = {
      {"ip", Field::IP}, {"port", Field::Port}, {"prefix", Field::Prefix}, {"zpl", Field::ZPL}};
  for (const auto &[n, f] : names)
    if (key == n) return f;
  const std::string lower = qnet::asciiLower(key);
  for (const auto &[n, f] : names)
    if (lower == n) return f;
  return Field::None;
}

// SAX handler: fills the job from the top-level object, skips unknown members whole, and fails
// on a member of the wrong type or a top-level value that is neither an object nor null.
struct JobHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  previewRequest job;
  std::size_t sizeHint = 0; // the body's size
  int depth = 0;
  bool sawTop = false;
  bool typeError = false;
  Field field = Field::None;
  std::string key;
  std::string text;

  [[nodiscard]] bool atMember() const { return depth == 1; }
  bool wrongType() {
    if (atMember() && field != Field::None) typeError = true;
    return true;
  }
  bool topValue() {
    // A scalar at the top: only null is acceptable.
    if (depth == 0) typeError = true;
    return true;
  }

  bool on_document_begin(json::error_code &) { return true; }
  bool on_document_end(json::error_code &) { return true; }
  bool on_object_begin(json::error_code &) {
    if (depth == 0)
      sawTop = true;
    else
      wrongType();
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code &) {
    --depth;
    return true;
  }
  bool on_array_begin(json::error_code &) {
    if (depth == 0)
      typeError = true;
    else
      wrongType();
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code &) {
    --depth;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code &) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code &) {
    if (depth == 1) {
      key.append(s.data(), s.size());
      field = fieldFor(fixUTF8(std::move(key)));
      key.clear();
    }
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code &) {
    if (!atMember()) return true;
    // The label text, when it arrives in parts, is as long as the body at most: one allocation.
    if (text.empty() && field == Field::ZPL) qnet::reserveLarge(text, sizeHint);
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code &) {
    if (depth == 0) return topValue();
    if (!atMember()) return true;
    std::string v;
    if (text.empty()) {
      qnet::reserveLarge(v, s.size());
      v.append(s.data(), s.size());
    } else {
      text.append(s.data(), s.size());
      v = std::move(text);
      text = std::string();
    }
    v = fixUTF8(std::move(v));
    switch (field) {
    case Field::IP: job.IP = std::move(v); break;
    case Field::Prefix: job.Prefix = std::move(v); break;
    case Field::ZPL: job.ZPL = std::move(v); break;
    case Field::Port: typeError = true; break;
    case Field::None: break;
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code &) { return true; }
  bool on_int64(std::int64_t v, json::string_view raw, json::error_code &) {
    if (depth == 0) return topValue();
    if (!atMember() || field == Field::None) return true;
    const std::string_view r(raw.data(), raw.size());
    if (field == Field::Port && r.find_first_of(".eE") == std::string_view::npos)
      job.Port = v;
    else
      typeError = true;
    return true;
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code &) {
    if (depth == 0) return topValue();
    return wrongType(); // beyond int64
  }
  bool on_double(double, json::string_view, json::error_code &) {
    if (depth == 0) return topValue();
    return wrongType(); // fraction, exponent or out of range
  }
  bool on_bool(bool, json::error_code &) {
    if (depth == 0) return topValue();
    return wrongType();
  }
  bool on_null(json::error_code &) { return true; } // leaves a field as it was
  bool on_comment_part(json::string_view, json::error_code &) { return true; }
  bool on_comment(json::string_view, json::error_code &) { return true; }
};

} // namespace

std::optional<previewRequest> decodeJob(std::string_view body) {
  json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  const auto mended = mendForParser(body);
  const std::string_view text = mended ? std::string_view(*mended) : body;
  json::basic_parser<JobHandler> p(opt);
  p.handler().sizeHint = text.size();
  json::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  // Anything after the first complete value is not looked at.
  if (ec && !(ec == json::error::extra_data && p.done())) return std::nullopt;
  if (!p.done()) return std::nullopt;
  if (p.handler().typeError) return std::nullopt;
  return std::move(p.handler().job);
}

bool FirstValueEnd::feed(std::string_view piece) {
  std::size_t quote = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (done_) break;
    const char c = piece[i];
    if (inString_ && !escaped_ && c != '"' && c != '\\') {
      // Most of a job is one long string: jump to its next quote or backslash.
      i = nextQuoteOrEscape(piece, i, quote) - 1;
      continue;
    }
    if (inString_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"') {
        inString_ = false;
        done_ = depth_ == 0;
      }
      continue;
    }
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      started_ = true;
      // A scalar ends only at a delimiter or the end of the body: wait for the end.
      scalar_ = c != '{' && c != '[' && c != '"';
    }
    if (scalar_) return false;
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ <= 0) done_ = true;
    }
  }
  return done_;
}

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

std::string encodeZPL(std::string_view zpl) {
  std::string out = qnet::queryEscape(zpl);
  std::string res;
  res.reserve(out.size());
  for (const char c : out) {
    if (c == '~')
      res += "%7E";
    else
      res.push_back(c);
  }
  return res;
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

constexpr char kHexDigits[] = "0123456789ABCDEF";

} // namespace

std::string printerFormFor(std::string_view zpl, FormVariant v) {
  const std::string_view t = qnet::trimSpace(zpl);
  constexpr std::string_view head = "data=";
  const std::string_view tail = v == FormVariant::Print
                                    ? "&dev=R&oname=UNKNOWN&otype=ZPL&print=print&pw="
                                    : "&dev=R&oname=UNKNOWN&otype=ZPL&prev=preview&pw=";
  std::size_t n = head.size() + tail.size();
  for (const char c : t)
    n += kFormWidth[static_cast<unsigned char>(c)];
  std::string out;
  qnet::reserveLarge(out, n);
  out.append(head);
  // Runs of bytes that stay as they are go in whole; the others one by one.
  std::size_t run = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (kFormWidth[c] == 1 && c != ' ') continue;
    out.append(t.substr(run, i - run));
    run = i + 1;
    if (kFormWidth[c] == 0) continue;
    if (c == ' ') {
      out.push_back('+');
      continue;
    }
    const char esc[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 15]};
    out.append(esc, 3);
  }
  out.append(t.substr(run));
  out.append(tail);
  return out;
}

std::string printerForm(std::string_view preparedZPL, FormVariant v) {
  return fmt::format("data={}&dev=R&oname=UNKNOWN&otype=ZPL&{}&pw=", preparedZPL,
                     v == FormVariant::Print ? "print=print" : "prev=preview");
}

} // namespace qprinter
