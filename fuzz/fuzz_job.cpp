// The job decoder: any bytes, no crash; decoded texts are valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "printer/job.hpp"

namespace {
bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = qnet::utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto job =
      qprinter::decodeJob(std::string_view(reinterpret_cast<const char *>(data), size));
  if (job && (!validUTF8(job->IP) || !validUTF8(job->Prefix) || !validUTF8(job->ZPL))) std::abort();
  return 0;
}
