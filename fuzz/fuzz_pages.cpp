// Printer pages: heading, model and resolution extraction, and the preview image name. The
// hand-written matchers are checked against RE2 running the patterns they stand for.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "printer/page.hpp"

namespace {

// Bytes as bytes, as the matchers see them.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

std::optional<std::string> capture(const RE2 &re, std::string_view s) {
  re2::StringPiece got;
  if (!RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re, &got)) return std::nullopt;
  return std::string(got.data(), got.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const RE2 heading(R"((?i)<h1[^>]*>([\s\S]*?)<\/h1>)", latin1());
  static const RE2 resolution(R"((\d{3})dpi)", latin1());
  static const RE2 image(R"re((?i)<img[^>]+src="([^">]+)")re", latin1());
  const std::string_view page(reinterpret_cast<const char *>(data), size);

  const auto h = qprinter::firstHeading(page);
  if (h != capture(heading, page)) std::abort();
  if (h) {
    const std::string model = qprinter::modelFromHeading(*h);
    if (model.empty()) std::abort();
  }
  const auto digits = capture(resolution, page);
  const int want = digits ? std::stoi(*digits) : 203;
  if (qprinter::resolutionOf(page) != want) std::abort();
  if (qprinter::imageName(page) != capture(image, page)) std::abort();
  return 0;
}
