// gzip-encodes text for peers that answer with Content-Encoding: gzip.
#pragma once

#include <zlib.h>

#include <string>

namespace qtest {

// Compresses the text with a single deflate call into a buffer 64 bytes larger than the input,
// window bits 31 (15 plus 16) selecting the gzip wrapper, then trims to total_out.
inline std::string gzipText(const std::string &s) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(s.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

} // namespace qtest
