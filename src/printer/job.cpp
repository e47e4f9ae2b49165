// The job decoder: the body mended where the parser would refuse what a job may hold, then
// read by a SAX handler that keeps the four fields and skips the rest.
#include "printer/job.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstring>
#include <optional>

#include "base/text.hpp"
#include "platform/big_buffer.hpp"
#include "printer/json_scan.hpp"

namespace qprinter {

namespace {

namespace json = boost::json;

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

qnet::Result<previewRequest> decodeJob(std::string_view body) {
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
  if ((ec && !(ec == json::error::extra_data && p.done())) || !p.done() || p.handler().typeError)
    return qnet::fail("Invalid JSON body");
  return std::move(p.handler().job);
}

} // namespace qprinter
