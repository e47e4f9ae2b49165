// Printer pages: heading, model and resolution extraction, and the preview image name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/printer/page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char *>(data), size);
  if (auto h = qprinter::firstHeading(page)) {
    const std::string model = qprinter::modelFromHeading(*h);
    if (model.empty()) std::abort();
    const int res = qprinter::resolutionOf(model);
    if (res < 0 || res > 999) std::abort();
  }
  if (auto name = qprinter::imageName(page)) {
    if (name->empty() || name->find_first_of("\">") != std::string::npos) std::abort();
  }
  return 0;
}
