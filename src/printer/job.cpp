// The job decoder: the body mended where the parser would refuse what a job may hold, then
// read by a SAX handler that keeps the four fields and skips the rest.
#include "printer/job.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.hpp"
#include "platform/big_buffer.hpp"
#include "printer/json_scan.hpp"

namespace qprinter {

namespace {

namespace json = boost::json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four hex digits at in[i, i + 4) as a number; -1 when they are not.
int hex4(std::string_view in, std::size_t i) {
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
}

// How many bytes from `p` on a JSON string holds as they are (up to `n`): all but '"', '\\' and
// control characters. Sets `high` when one of them is not ASCII. Sixteen are judged at once
// where SSE2 is there (every x86-64 processor).
std::size_t plainRun(const char *p, std::size_t n, bool &high) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  __m128i any = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(stop)); m != 0) {
      const auto at = static_cast<unsigned>(__builtin_ctz(m));
      if ((static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1U << at) - 1)) != 0) high = true;
      i += at;
      break;
    }
    any = _mm_or_si128(any, v);
  }
  if (_mm_movemask_epi8(any) != 0) high = true;
#endif
  for (; i < n && p[i] != '"' && p[i] != '\\' && static_cast<unsigned char>(p[i]) >= 0x20; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) high = true;
  return i;
}

void appendUTF8(std::string &out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// What a two-byte escape's second byte stands for ('\\0' when it is not one).
char simpleEscape(char c) {
  switch (c) {
  case '"': return '"';
  case '\\': return '\\';
  case '/': return '/';
  case 'b': return '\b';
  case 'f': return '\f';
  case 'n': return '\n';
  case 'r': return '\r';
  case 't': return '\t';
  default: return '\0';
  }
}

// The escape at the start of `in` (a backslash), as the parser reads it, appended to `out`.
// Returns its length; 0 when `in` ends before the escape does; npos when the parser would refuse
// it. Surrogates come mended (see Mender): a high one here is followed by its low one.
constexpr std::size_t kBadEscape = std::size_t(-1);
std::size_t unescapeOne(std::string_view in, std::string &out) {
  if (in.size() < 2) return 0;
  if (const char c = simpleEscape(in[1]); c != '\0') {
    out.push_back(c);
    return 2;
  }
  if (in[1] != 'u') return kBadEscape;
  if (in.size() < 6) return 0;
  const int cu = hex4(in, 2);
  if (cu < 0 || (cu >= 0xDC00 && cu <= 0xDFFF)) return kBadEscape;
  if (cu < 0xD800 || cu > 0xDBFF) {
    appendUTF8(out, static_cast<std::uint32_t>(cu));
    return 6;
  }
  if (in.size() < 12) return 0;
  const int low = in[6] == '\\' && in[7] == 'u' ? hex4(in, 8) : -1;
  if (low < 0xDC00 || low > 0xDFFF) return kBadEscape;
  appendUTF8(out, 0x10000U + ((static_cast<std::uint32_t>(cu) - 0xD800U) << 10U) +
                      (static_cast<std::uint32_t>(low) - 0xDC00U));
  return 12;
}

// Two things the parser rejects that a job body may hold, rewritten on the way to it:
// - unpaired surrogate escapes (\ud800 alone) become \ufffd: the job's text gets U+FFFD there;
// - an exponent of more than four digits becomes 9999: such a number is well-formed, so an
//   unknown member holding it is skipped, and in a known field it is still a fraction (a type
//   error), while the parser would stop at an exponent beyond int range.
// The body goes in piece by piece and comes out as segments for the parser: a piece that needs
// no change is passed on whole. A construct cut by a piece's end (an escape, an exponent) is
// held back until the next piece decides it; it is at most 12 bytes long.
class Mender {
public:
  template <class Sink> void feed(std::string_view piece, Sink &&sink) {
    if (held_.empty()) {
      held_.assign(piece.substr(scan(piece, false, sink)));
      return;
    }
    // What was held back is decided by at most 12 bytes from its start.
    std::string joint = std::move(held_);
    const std::size_t heldSize = joint.size();
    joint.append(piece.substr(0, 16));
    held_.clear();
    const std::size_t stop = scan(joint, false, sink);
    if (stop < heldSize) { // the piece was too short to decide: it is all in `joint`
      held_.assign(std::string_view(joint).substr(stop));
      return;
    }
    piece.remove_prefix(stop - heldSize);
    held_.assign(piece.substr(scan(piece, false, sink)));
  }
  // The body ends: what was held back is decided as it stands.
  template <class Sink> void finish(Sink &&sink) {
    const std::string rest = std::move(held_);
    held_.clear();
    scan(rest, true, sink);
  }

private:
  // Passes `in` on, mended, to `sink`; returns where it stopped: the end, or (unless `final`)
  // the start of a construct the bytes after `in` decide.
  template <class Sink> std::size_t scan(std::string_view in, bool final, Sink &sink) {
    const std::size_t n = in.size();
    std::size_t run = 0;   // in[run, i) goes on unchanged
    std::size_t quote = 0; // where the next quote is (see nextQuoteOrEscape)
    auto pass = [&](std::size_t to) {
      if (to > run) sink(in.substr(run, to - run));
    };
    std::size_t i = 0;
    while (i < n) {
      const char c = in[i];
      if (dropDigits_) {
        if (isDigit(c)) {
          run = ++i;
          continue;
        }
        dropDigits_ = false;
      }
      if (inString_) {
        if (c != '"' && c != '\\') {
          // Inside a string only its end and escapes matter: jump to the next of either.
          i = nextQuoteOrEscape(in, i, quote);
          continue;
        }
        if (c == '"') {
          inString_ = false;
          ++i;
          continue;
        }
        if (i + 2 > n) {
          if (!final) break;
          ++i; // a backslash that ends the body stays
          continue;
        }
        if (in[i + 1] != 'u') {
          i += 2;
          continue;
        }
        if (i + 6 > n && !final) break;
        const int cu = hex4(in, i + 2);
        if (cu < 0) {
          i += 2; // not an escape the parser takes: it stops there
          continue;
        }
        if (cu >= 0xD800 && cu <= 0xDBFF) {
          if (i + 12 > n && !final) break;
          const int low = i + 7 < n && in[i + 6] == '\\' && in[i + 7] == 'u' ? hex4(in, i + 8) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
            continue;
          }
        }
        if (cu >= 0xD800 && cu <= 0xDFFF) {
          pass(i);
          sink(std::string_view("\\ufffd"));
          run = i + 6;
        }
        i += 6;
        continue;
      }
      if (c == '"') {
        inString_ = true;
      } else if ((c == 'e' || c == 'E') && (i > 0 ? isDigit(in[i - 1]) : prevDigit_)) {
        std::size_t k = i + 1;
        if (k < n && (in[k] == '+' || in[k] == '-')) ++k;
        std::size_t end = k;
        while (end < n && end - k < 5 && isDigit(in[end]))
          ++end;
        if (end - k == 5) {
          pass(k);
          sink(std::string_view("9999"));
          dropDigits_ = true; // and the digits after these five
          i = run = end;
          continue;
        }
        if (end == n && !final) break; // more digits may follow
        i = end;
        continue;
      }
      ++i;
    }
    pass(i);
    if (i > 0) prevDigit_ = isDigit(in[i - 1]);
    return i;
  }

  std::string held_;
  bool inString_ = false;
  bool prevDigit_ = false;  // the byte before the next is a digit
  bool dropDigits_ = false; // within an exponent already cut to four digits
};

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

// The room a long label text is given first.
constexpr std::size_t kFirstRoom = std::size_t{4} << 20;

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
  std::size_t room = 0; // what of the body is still to come, as declared (0: not declared)
  int depth = 0;
  bool sawTop = false;
  bool typeError = false;
  Field field = Field::None;
  std::string key;
  std::string text;
  // The label text the decoder read itself; the string the parser gets in its place is empty.
  std::string *scanned = nullptr;
  // Its bytes beyond ASCII all came from escapes, each a whole character: it is valid UTF-8.
  bool scannedValid = false;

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
    // The label text, when it arrives in parts, is as long as the rest of the body at most. Its
    // room is not taken at once for a length merely declared: the first room is bounded, then
    // it doubles as the bytes come, up to that length (huge pages where the system allows).
    if (const std::size_t need = text.size() + s.size();
        field == Field::ZPL && need > text.capacity() && room > 0) {
      const std::size_t grown = std::max(text.capacity() * 2, kFirstRoom);
      qnet::reserveLarge(text, std::max(need, std::min(grown, room)), false);
    }
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code &) {
    if (depth == 0) return topValue();
    if (!atMember()) return true;
    std::string v;
    bool valid = false;
    if (scanned) {
      v = std::move(*scanned);
      *scanned = std::string();
      scanned = nullptr;
      valid = scannedValid;
    } else if (text.empty()) {
      qnet::reserveLarge(v, s.size());
      v.append(s.data(), s.size());
    } else {
      text.append(s.data(), s.size());
      v = std::move(text);
      text = std::string();
    }
    if (!valid) v = fixUTF8(std::move(v));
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

json::parse_options parseOptions() {
  json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  return opt;
}

// Follows the outline of the mended body just enough to find where a top-level member's string
// value starts: the structure outside strings, the top-level object's keys, colons and commas.
// What the parser refuses may be outlined wrongly: the parser fails on it all the same.
class MemberOutline {
public:
  // Where in `s` such a value's opening quote is (s.size() when none). The string it opens is
  // then taken as begun; stringEnded() tells when the decoder has read it to its end itself.
  std::size_t feed(std::string_view s) {
    std::size_t quote = 0; // see nextQuoteOrEscape
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c != '"') {
          const std::size_t j = nextQuoteOrEscape(s, i, quote);
          if (inKey_) keyLength_ += j - i;
          i = j - 1;
          continue;
        } else {
          inString_ = false;
          if (inKey_) next_ = keyLength_ <= kKeyMax ? Next::Colon : Next::Other;
          inKey_ = false;
          continue;
        }
        if (inKey_) ++keyLength_;
        continue;
      }
      switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r': continue; // white space keeps what comes next
      case '"':
        inString_ = started_ = true;
        if (depth_ == 1 && topObject_ && next_ == Next::Key) {
          inKey_ = true;
          keyLength_ = 0;
        } else if (depth_ == 1 && topObject_ && next_ == Next::Value) {
          next_ = Next::Other;
          return i;
        }
        next_ = Next::Other;
        continue;
      case ':': next_ = next_ == Next::Colon ? Next::Value : Next::Other; continue;
      case ',': next_ = depth_ == 1 ? Next::Key : Next::Other; continue;
      case '{':
        if (depth_ == 0) topObject_ = !started_;
        started_ = true;
        next_ = ++depth_ == 1 ? Next::Key : Next::Other;
        continue;
      case '[':
        started_ = true;
        ++depth_;
        next_ = Next::Other;
        continue;
      case '}':
      case ']':
        --depth_;
        next_ = Next::Other;
        continue;
      default:
        started_ = true;
        next_ = Next::Other;
        continue;
      }
    }
    return s.size();
  }
  void stringEnded() { inString_ = false; }

private:
  // The longest key that can name a field: three letters, each written as an escape.
  static constexpr std::size_t kKeyMax = 18;
  enum class Next { Other, Key, Colon, Value };
  int depth_ = 0;
  bool started_ = false, topObject_ = false, inString_ = false, escaped_ = false, inKey_ = false;
  std::size_t keyLength_ = 0;
  Next next_ = Next::Other;
};

} // namespace

struct JobDecoder::Impl {
  Impl(std::size_t declared, bool scanLabel)
      : declared(declared), scanLabel(scanLabel), parser(parseOptions()) {}

  // Mended bytes. The label text, a top-level member's string that is most of a job and full of
  // escapes, the decoder reads itself (the parser goes byte by byte after a string's first
  // escape); everything else goes to the parser.
  void take(std::string_view s) {
    if (!scanLabel) {
      batch(s);
      return;
    }
    while (!s.empty() && !stopped) {
      if (scanning) {
        s.remove_prefix(scan(s));
        continue;
      }
      const std::size_t at = outline.feed(s);
      batch(s.substr(0, at));
      if (at == s.size()) return;
      // A top-level member's string value starts at `at`: the parser, given all before it, has
      // read its key.
      s.remove_prefix(at + 1);
      flush();
      if (stopped) return;
      const auto &h = parser.handler();
      if (h.depth == 1 && h.field == Field::ZPL) {
        scanning = true;
        ++parsed; // its opening quote
      } else {
        batch(std::string_view("\""));
      }
    }
  }

  // Reads on in the label text: returns the bytes of `s` used (all of them unless the text ends).
  std::size_t scan(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t run = plainRun(s.data() + i, s.size() - i, high);
      keep(s.substr(i, run));
      i += run;
      if (i == s.size()) break;
      if (s[i] == '"') { // the end of the text: the parser gets an empty string in its place
        parsed += i + 1;
        scanning = false;
        outline.stringEnded();
        parser.handler().scanned = &label;
        parser.handler().scannedValid = !high;
        high = false;
        parse(std::string_view("\"\""), true, false);
        return i + 1;
      }
      if (s[i] != '\\') return refuse(s); // a control character
      // The usual escape (a picture's line end) straight in while there is room.
      if (const char c = i + 1 < s.size() ? simpleEscape(s[i + 1]) : '\0';
          c != '\0' && label.size() < label.capacity()) {
        label.push_back(c);
        i += 2;
        continue;
      }
      std::string one; // what the escape stands for, at most four bytes (no allocation)
      // (An escape is never cut by a segment's end, the mend holding back any that a piece's end
      // cuts: one that ends too soon ends the body, inside the label.)
      const std::size_t n = unescapeOne(s.substr(i), one);
      if (n == kBadEscape || n == 0) return refuse(s);
      keep(one);
      i += n;
    }
    parsed += s.size();
    return s.size();
  }
  // What the parser would refuse: the body is not a job.
  std::size_t refuse(std::string_view s) {
    invalid = stopped = true;
    return s.size();
  }
  // The label text's room is not taken at once for a length merely declared: the first room is
  // bounded; once the text has outgrown it, the room is, once, what of the body may still come
  // (huge pages where the system allows, taken as written): one move of the first room, not a
  // copy at each doubling. The room at least doubles at every growth, so appending stays linear
  // however far the declared length (or the count of what came, which the mend shifts) is off.
  void keep(std::string_view s) {
    if (const std::size_t need = label.size() + s.size(); need > label.capacity()) {
      std::size_t want = std::max(need, label.capacity() * 2);
      if (!jumped) {
        const std::size_t rest = declared > parsed ? declared - parsed : 0;
        const std::size_t most = label.size() + rest;
        jumped = label.size() >= kFirstRoom;
        want = std::max(want, jumped ? most : std::min(kFirstRoom, most));
      }
      // An empty string's room is made exactly as asked (a full one would at least double).
      std::string grown;
      qnet::reserveLarge(grown, want, false);
      grown.append(label);
      label = std::move(grown);
    }
    label.append(s);
  }

  // Gathers mended bytes for the parser. Each call resumes the parser through every level of
  // nesting it is in, so tiny pieces (a body trickled in, or a mend's segments) go to it
  // together: its cost stays per byte, never per piece times depth.
  void batch(std::string_view s) {
    if (stopped) return;
    if (s.size() >= kBatch) {
      flush();
      parse(s, true);
      return;
    }
    pending.append(s);
    if (pending.size() >= kBatch) flush();
  }
  void flush() {
    parse(pending, true);
    pending.clear();
  }

  // Hands mended bytes to the parser until it has its value or has failed.
  // (`counted`: the bytes are the body's, not the empty string given in place of the label.)
  void parse(std::string_view s, bool more, bool counted = true) {
    if (stopped) return;
    parser.handler().room = declared > parsed ? declared - parsed : 0;
    if (counted) parsed += s.size();
    parser.write_some(more, s.data(), s.size(), ec);
    // Anything after the first complete value is not looked at.
    if (ec || parser.done()) stopped = true;
  }

  static constexpr std::size_t kBatch = std::size_t{64} << 10;
  std::size_t declared;
  bool scanLabel;
  std::size_t parsed = 0; // mended bytes parsed or scanned
  std::string pending;    // less than kBatch bytes not yet parsed
  json::basic_parser<JobHandler> parser;
  json::error_code ec;
  bool stopped = false;
  bool invalid = false;  // the scan met what the parser refuses
  bool scanning = false; // within the label text
  std::string label;     // the label text so far
  bool high = false;     // some byte of it as it came is not ASCII
  bool jumped = false;   // its room was made for the rest of the body once
  MemberOutline outline;
  Mender mender;
  FirstValueEnd end;
};

JobDecoder::JobDecoder(std::size_t declared, bool scanLabel)
    : impl_(std::make_unique<Impl>(declared, scanLabel)) {}
JobDecoder::~JobDecoder() = default;

bool JobDecoder::feed(std::string_view piece) {
  auto &d = *impl_;
  if (!d.stopped) d.mender.feed(piece, [&d](std::string_view s) { d.take(s); });
  return d.end.feed(piece);
}

qnet::Result<previewRequest> JobDecoder::finish() {
  auto &d = *impl_;
  if (!d.stopped) {
    d.mender.finish([&d](std::string_view s) { d.take(s); });
    d.flush();
    d.parse({}, false);
  }
  const auto &p = d.parser;
  if (d.invalid || (d.ec && !(d.ec == json::error::extra_data && p.done())) || !p.done() ||
      p.handler().typeError)
    return qnet::fail("Invalid JSON body");
  return std::move(d.parser.handler().job);
}

qnet::Result<previewRequest> decodeJob(std::string_view body) {
  JobDecoder d(body.size());
  d.feed(body);
  return d.finish();
}

} // namespace qprinter
