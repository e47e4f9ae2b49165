// The job decoder: any bytes, no crash; decoded texts are valid UTF-8; the same job however the
// body is cut into pieces, and the same whether the label text is scanned or parsed.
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
  // The same job when the body comes in two pieces, cut where its first byte says.
  if (size > 0) {
    const std::string_view body(reinterpret_cast<const char *>(data), size);
    qprinter::JobDecoder d(size);
    d.feed(body.substr(0, data[0] % size));
    d.feed(body.substr(data[0] % size));
    const auto again = d.finish();
    qprinter::JobDecoder parsed(size, false);
    parsed.feed(body.substr(0, data[size - 1] % size));
    parsed.feed(body.substr(data[size - 1] % size));
    const auto reference = parsed.finish();
    for (const auto *other : {&again, &reference}) {
      if (other->ok() != job.ok()) std::abort();
      if (job && ((*other)->IP != job->IP || (*other)->Port != job->Port ||
                  (*other)->Prefix != job->Prefix || (*other)->ZPL != job->ZPL))
        std::abort();
    }
  }
  return 0;
}
