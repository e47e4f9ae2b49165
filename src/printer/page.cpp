#include "printer/page.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace qprinter {

// The page patterns are small and fixed, so each is matched by hand with the result the
// regular expression gives under leftmost-first matching of bytes (a page may hold bytes that
// are not UTF-8; they match as themselves and come back raw):
//   heading     (?i)<h1[^>]*>([\s\S]*?)<\/h1>
//   resolution  (\d{3})dpi
//   image name  (?i)<img[^>]+src="([^">]+)"
// Each runs in time linear in the page, whatever the page holds.

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Finds a lower-case ASCII word in a text, letter case ignored, at places that only move forward
// from one call to the next, so that every byte is looked at a bounded number of times however
// many calls a scan makes.
class NoCaseFinder {
public:
  NoCaseFinder(std::string_view s, std::string_view word) : s_(s), word_(word) {}
  // Where the word first occurs at or after `from` (npos when it does not).
  std::size_t next(std::size_t from) {
    if (s_.size() < word_.size()) return std::string_view::npos;
    const std::size_t last = s_.size() - word_.size(); // the last place it can begin
    for (std::size_t i = std::max(from, scanned_); i <= last; ++i) {
      i = firstByteAt(i, last);
      if (i == std::string_view::npos) break;
      std::size_t k = 1;
      while (k < word_.size() && lowerASCII(s_[i + k]) == word_[k])
        ++k;
      if (k == word_.size()) {
        scanned_ = i; // the next call may find it again only if it starts here
        return i;
      }
    }
    scanned_ = s_.size();
    return std::string_view::npos;
  }

private:
  // The next place at or after i (up to `last`) holding the word's first byte in either case.
  [[nodiscard]] std::size_t firstByteAt(std::size_t i, std::size_t last) const {
    const char first = word_.front();
    if (!(first >= 'a' && first <= 'z')) {
      const auto *p = static_cast<const char *>(std::memchr(s_.data() + i, first, last + 1 - i));
      return p ? static_cast<std::size_t>(p - s_.data()) : std::string_view::npos;
    }
    for (; i <= last; ++i)
      if (lowerASCII(s_[i]) == first) return i;
    return std::string_view::npos;
  }

  std::string_view s_, word_;
  std::size_t scanned_ = 0; // no occurrence begins before this
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::optional<std::string> firstHeading(std::string_view page) {
  // The first "<h1" opens the match when any does: the tag runs to the first ">" after it and
  // the capture to the first "</h1>" after that. When either is missing there, no later "<h1"
  // can find one either.
  const auto open = NoCaseFinder(page, "<h1").next(0);
  if (open == std::string_view::npos) return std::nullopt;
  const auto gt = page.find('>', open + 3);
  if (gt == std::string_view::npos) return std::nullopt;
  const auto close = NoCaseFinder(page, "</h1>").next(gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(page.substr(gt + 1, close - gt - 1));
}

bool hasMakerSignature(std::string_view heading) {
  return qnet::asciiLower(heading).find("zebra") != std::string::npos;
}

std::string modelFromHeading(std::string_view heading) {
  std::string text;
  text.reserve(heading.size());
  for (std::size_t i = 0; i < heading.size(); ++i) {
    if (heading[i] == '\r' && i + 1 < heading.size() && heading[i + 1] == '\n') continue;
    text.push_back(heading[i]);
  }
  std::string_view rest = text;
  while (true) {
    const auto nl = rest.find('\n');
    const std::string_view line = qnet::trimSpace(rest.substr(0, nl));
    if (!line.empty() && qnet::asciiLower(line).find("zebra technologies") == std::string::npos) {
      const auto paren = line.find('(');
      if (paren != std::string_view::npos && paren >= 1)
        return std::string(qnet::trimSpace(line.substr(0, paren)));
      return std::string(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "Zebra Printer";
}

int resolutionOf(std::string_view model) {
  // The earliest "dpi" with three digits before it starts the leftmost match.
  for (auto at = model.find("dpi", 3); at != std::string_view::npos;
       at = model.find("dpi", at + 1)) {
    const char *d = model.data() + at - 3;
    if (isDigit(d[0]) && isDigit(d[1]) && isDigit(d[2]))
      return (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
  }
  return 203;
}

std::optional<std::string> imageName(std::string_view page) {
  NoCaseFinder imgs(page, "<img");
  NoCaseFinder srcs(page, "src=\"");
  for (auto open = imgs.next(0); open != std::string_view::npos;) {
    // [^>]+ spans the tag up to its first ">" (or the page's end) and, being greedy, gives
    // back from the right: the last src=" in the tag that is followed by a name and a quote
    // wins. The name runs to the first quote or ">".
    const auto gt = page.find('>', open + 4);
    const std::size_t end = gt == std::string_view::npos ? page.size() : gt;
    std::optional<std::string_view> found;
    for (auto at = srcs.next(open + 5); at != std::string_view::npos && at < end;
         at = srcs.next(at + 5)) {
      const std::size_t from = at + 5;
      std::size_t stop = from;
      while (stop < page.size() && page[stop] != '"' && page[stop] != '>')
        ++stop;
      if (stop < page.size() && stop > from && page[stop] == '"')
        found = page.substr(from, stop - from);
    }
    if (found) return std::string(*found);
    // Another "<img" inside this tag sees only part of the same span: it cannot do better.
    if (gt == std::string_view::npos) break;
    open = imgs.next(gt + 1);
  }
  return std::nullopt;
}

} // namespace qprinter
