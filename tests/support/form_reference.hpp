// The printer form built step by step, as a reference for the one-pass builder (printerFormFor):
// form-encode the cleaned text, then compose the form around it. Tests and the fuzz target
// compare the builder with these.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "printer/printer_form.hpp"
#include "url/url.hpp"

namespace qtest {

// Form encoding for the data field: only letters, digits, "-", ".", "_" stay; a blank is "+".
inline std::string encodeZPL(std::string_view zpl) {
  const std::string out = qnet::queryEscape(zpl);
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

// The printer's "/zpl" form body carrying the prepared ZPL text.
inline std::string printerForm(std::string_view preparedZPL, qprinter::FormVariant v) {
  return fmt::format("data={}&dev=R&oname=UNKNOWN&otype=ZPL&{}&pw=", preparedZPL,
                     v == qprinter::FormVariant::Print ? "print=print" : "prev=preview");
}

} // namespace qtest
