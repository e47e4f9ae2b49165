// Read buffers shared by one loop's connections. A connection holds one only while it has a
// request to read or bytes not yet parsed; an idle kept-alive connection gives its buffer back,
// so a thousand idle connections hold a handful of buffers, not a thousand. Used by its loop only.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace qnet {

class ReadBuffers {
public:
  // Room for every buffer kept, made once: giving one back (in a connection's destructor too)
  // never allocates.
  ReadBuffers() { free_.reserve(kKept); }

  // What a buffer holds when taken: most request heads fit.
  static constexpr std::size_t kSize = 4096;
  // A buffer grown past this by a large head or a body is let go rather than kept.
  static constexpr std::size_t kKeptBytes = 4 * kSize;

  boost::beast::flat_buffer take() {
    if (free_.empty()) {
      boost::beast::flat_buffer b;
      b.reserve(kSize);
      return b;
    }
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Takes a buffer back; one still holding bytes, or grown large, is let go instead. Either way
  // `b` is left empty, without memory.
  void give(boost::beast::flat_buffer &&b) {
    const std::size_t cap = b.capacity();
    if (cap >= kSize && cap <= kKeptBytes && b.size() == 0 && free_.size() < kKept)
      free_.push_back(std::move(b));
    else
      b = boost::beast::flat_buffer(); // let go of its memory
  }
  [[nodiscard]] std::size_t kept() const { return free_.size(); }

private:
  static constexpr std::size_t kKept = 64;
  std::vector<boost::beast::flat_buffer> free_;
};

} // namespace qnet
