#include "client/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace qnet {

struct GzipReader::State {
  z_stream z{};
  std::string held; // compressed bytes taken and not yet inflated: held[pos, end)
  std::size_t pos = 0;
  bool full = false;     // the last pull ran out of room: zlib may hold more output
  bool ended = false;    // a member ended (another may follow)
  bool inMember = false; // inside a member: its end has not come yet
};

GzipReader::GzipReader() : s_(std::make_unique<State>()) {
  inflateInit2(&s_->z, 15 + 16); // gzip wrapper only
}

GzipReader::~GzipReader() { inflateEnd(&s_->z); }

void GzipReader::push(std::string_view in) {
  auto &s = *s_;
  if (s.pos == s.held.size()) {
    s.held.assign(in);
  } else {
    s.held.erase(0, s.pos);
    s.held.append(in);
  }
  s.pos = 0;
}

bool GzipReader::hungry() const { return s_->pos == s_->held.size() && !s_->full; }

Status GzipReader::pull(std::string &out, std::size_t most) {
  auto &s = *s_;
  auto &z = s.z;
  s.full = false;
  const std::size_t start = out.size();
  // Room for the whole step at once; what is not used is given back below.
  out.resize(start + most);
  std::size_t made = 0;
  const char *failure = nullptr;
  while (made < most && (s.pos < s.held.size() || (s.inMember && z.avail_in == 0))) {
    if (s.ended) {
      if (s.pos == s.held.size()) break;
      // Members follow one another.
      inflateReset(&z);
      s.ended = false;
    }
    if (!s.inMember) {
      if (s.pos == s.held.size()) break;
      if (s.held[s.pos] != '\x1f') {
        failure = "gzip: invalid header";
        break;
      }
    }
    s.inMember = true;
    const std::size_t avail = s.held.size() - s.pos;
    const std::size_t room = most - made;
    z.next_in = reinterpret_cast<Bytef *>(s.held.data() + s.pos);
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(avail, std::numeric_limits<uInt>::max()));
    z.next_out = reinterpret_cast<Bytef *>(out.data() + start + made);
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(room, std::numeric_limits<uInt>::max()));
    const std::size_t gaveIn = z.avail_in;
    const std::size_t gaveOut = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    s.pos += gaveIn - z.avail_in;
    made += gaveOut - z.avail_out;
    if (rc == Z_STREAM_END) {
      s.ended = true;
      s.inMember = false;
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      failure =
          z.total_out == 0 && z.total_in < 10 ? "gzip: invalid header" : "flate: corrupt input";
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failure = "gzip: decoding failed";
      break;
    }
    if (z.avail_out == 0) {
      s.full = true; // more may be waiting inside zlib even with no input left
      break;
    }
    if (gaveIn - z.avail_in == 0 && gaveOut - z.avail_out == 0) break; // needs more input
  }
  out.resize(start + made);
  z.next_in = nullptr;
  z.avail_in = 0;
  if (!failure) return {};
  s.full = false;
  return fail(failure);
}

Status GzipReader::finish() const {
  if (s_->inMember) return fail("unexpected EOF");
  return {};
}

} // namespace qnet
