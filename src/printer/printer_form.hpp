// The printer's side of a job: its base URL, and the ZPL text prepared for its web form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qprinter {

// "http://host" for port 80, else "http://host:port"; the host goes in byte for byte.
std::string buildPrinterURL(std::string_view host, std::int64_t port);
// Trims Unicode white space at both ends, then removes every CR, LF, tab and form feed.
std::string cleanZPL(std::string_view zpl);

inline constexpr std::string_view kFormType = "application/x-www-form-urlencoded;charset=utf-8";
enum class FormVariant { Print, Preview };
// The printer's "/zpl" form body for a label: "data=" and the cleaned text form-encoded (only
// letters, digits, "-", "." and "_" stay; a blank is "+", every other byte %XX, "~" too), then
// the variant's fixed fields. Built in one allocation of the exact size, with one pass to
// measure and one to write (labels with pictures run to tens of megabytes).
std::string printerFormFor(std::string_view zpl, FormVariant v);
// Where the form goes: base URL, prefix exactly as received, "/zpl".
inline std::string formTarget(std::string_view base, std::string_view prefix) {
  return std::string(base) + std::string(prefix) + "/zpl";
}

} // namespace qprinter
