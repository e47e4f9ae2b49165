/*
 * Pulls single facts out of a printer's HTML page by pattern and text search, without parsing the
 * page. The heading comes first: the signature test and the model work on its text, and the
 * resolution is read from the model. The image name is taken from the page itself. The functions
 * share no state and return copies, so results outlive the page.
 */
#include "proxy/printer/page.hpp"

#include <re2/re2.h>

#include "proxy/net/text.hpp"

namespace qprinter {

namespace {

// Latin-1 mode matches bytes: one invalid UTF-8 byte in a printer's page must not stop the
// pattern from matching, and the capture comes back as the raw bytes.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

} // namespace

std::optional<std::string> firstHeading(std::string_view page) {
  const RE2 re(R"((?i)<h1[^>]*>([\s\S]*?)<\/h1>)", byteOptions());
  re2::StringPiece text;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), re, &text))
    return std::nullopt;
  return std::string(text.data(), text.size());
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
      // Index 0 is excluded because cutting there would leave nothing: "(x) AB" stays whole, "AB
      // (x)" becomes "AB".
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
  const RE2 re(R"((\d{3})dpi)", byteOptions());
  re2::StringPiece digits;
  // The search is not anchored, so "AB-600dpi" gives 600; without a match the default is 203.
  if (!RE2::PartialMatch(re2::StringPiece(model.data(), model.size()), re, &digits)) return 203;
  return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

std::optional<std::string> imageName(std::string_view page) {
  // The raw string needs its own delimiter, since the pattern contains )" itself. Only a
  // non-empty, double-quoted src matches; an image tag without one is passed over and the search
  // goes on to the next.
  const RE2 re(R"re((?i)<img[^>]+src="([^">]+)")re", byteOptions());
  re2::StringPiece name;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), re, &name))
    return std::nullopt;
  return std::string(name.data(), name.size());
}

} // namespace qprinter
