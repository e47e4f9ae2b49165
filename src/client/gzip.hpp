// Streaming gzip decoding of an answer's body (zlib), as the client asked for it. Inflated in
// bounded steps: a small compressed piece may stand for gigabytes, so what is held is inflated
// only as far as the reader asks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qnet {

class GzipReader {
public:
  GzipReader();
  ~GzipReader();
  GzipReader(const GzipReader &) = delete;
  GzipReader &operator=(const GzipReader &) = delete;

  // Takes the next compressed piece; it is held until pull() has inflated all of it.
  void push(std::string_view in);
  // Nothing held and no output pending: the next pull() needs another piece first.
  [[nodiscard]] bool hungry() const;
  // Inflates what is held, appending at most `most` bytes to `out`; fails on a broken stream
  // ("gzip: invalid header", "flate: corrupt input").
  Status pull(std::string &out, std::size_t most);
  // The compressed stream ended; a member cut short fails with "unexpected EOF".
  [[nodiscard]] Status finish() const;

private:
  struct State;
  std::unique_ptr<State> s_;
};

} // namespace qnet
