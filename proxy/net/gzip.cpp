/*
 * Decompresses a gzip stream that arrives in pieces of any size, appending the plain bytes to the
 * caller's string. Call feed for each piece, then finish to learn whether the last member was cut
 * short.
 */
#include "proxy/net/gzip.hpp"

#include <zlib.h>

namespace qnet {

struct GzipReader::State {
  // zlib's internal state points back at this struct, so it must stay at one address; State lives
  // on the heap for that.
  z_stream z{};
  bool ended = false;    // a member ended (another may follow)
  bool inMember = false; // inside a member: its end has not come yet
};

GzipReader::GzipReader() : s_(std::make_unique<State>()) {
  inflateInit2(&s_->z, 15 + 16); // gzip wrapper only
}

GzipReader::~GzipReader() { inflateEnd(&s_->z); }

std::optional<std::string> GzipReader::feed(std::string_view in, std::string &out) {
  auto &z = s_->z;
  while (!in.empty()) {
    if (s_->ended) {
      // Members follow one another.
      inflateReset(&z);
      s_->ended = false;
    }
    if (!s_->inMember && in.front() != '\x1f') return "gzip: invalid header";
    s_->inMember = true;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    // avail_in is narrower than size_t, so larger input goes through the outer loop in slices.
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 1u << 30));
    const std::size_t fed = z.avail_in;
    do {
      const std::size_t old = out.size();
      // 1000 input bytes get 16384 bytes of room, 100000 get 200000.
      const std::size_t room = std::max(std::size_t{16} * 1024, std::size_t{z.avail_in} * 2);
      out.resize(old + room);
      z.next_out = reinterpret_cast<Bytef *>(out.data() + old);
      z.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&z, Z_NO_FLUSH);
      out.resize(old + room - z.avail_out);
      if (rc == Z_STREAM_END) {
        s_->ended = true;
        s_->inMember = false;
        break;
      }
      if (rc == Z_DATA_ERROR)
        return z.total_out == 0 && z.total_in < 10 ? "gzip: invalid header"
                                                   : "flate: corrupt input";
      if (rc != Z_OK && rc != Z_BUF_ERROR) return "gzip: decoding failed";
      // No progress with no input left only means that more data is needed.
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    } while (z.avail_in > 0 || z.avail_out == 0);
    // Bytes left after a member's end stay in the input and start the next member.
    in.remove_prefix(fed - z.avail_in);
  }
  return std::nullopt;
}

std::optional<std::string> GzipReader::finish() {
  if (s_->inMember) return "unexpected EOF";
  return std::nullopt;
}

} // namespace qnet
