// cleanZPL leaves no CR, LF, tab or form feed and, on valid UTF-8, is idempotent (on invalid
// bytes removing a form feed can join two bytes into a no-break space); encodeZPL holds only
// letters, digits, "-", ".", "_", "+" and %XX, and decodes back to its input; the one-pass form
// builder gives the same body as cleaning, encoding and composing one after another.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "printer/job.hpp"
#include "url/url.hpp"
// The step-by-step reference the one-pass builder is held to.
#include "../tests/support/form_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char *>(data), size);
  const std::string c = qprinter::cleanZPL(in);
  if (c.find_first_of("\r\n\t\f") != std::string::npos) std::abort();
  bool valid = true;
  for (std::size_t i = 0; i < in.size() && valid;) {
    const std::size_t n = qnet::utf8SequenceLength(in, i);
    valid = n != 0;
    i += n;
  }
  if (valid && qprinter::cleanZPL(c) != c) std::abort();
  const std::string e = qtest::encodeZPL(in);
  for (const char ch : e) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' || ch == '+' ||
                    ch == '%';
    if (!ok) std::abort();
  }
  if (qnet::unescapeQuery(e) != std::string(in)) std::abort();
  for (const auto v : {qprinter::FormVariant::Print, qprinter::FormVariant::Preview})
    if (qprinter::printerFormFor(in, v) != qtest::printerForm(qtest::encodeZPL(c), v)) std::abort();
  return 0;
}
