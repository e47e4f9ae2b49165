// Streaming gzip decoding of an answer's body (zlib), as the client asked for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qnet {

class GzipReader {
public:
  GzipReader();
  ~GzipReader();
  GzipReader(const GzipReader &) = delete;
  GzipReader &operator=(const GzipReader &) = delete;

  // Decodes `in`, appending to `out`; returns the failure, if any ("gzip: invalid header",
  // "flate: corrupt input").
  std::optional<std::string> feed(std::string_view in, std::string &out);
  // The compressed stream ended; a member cut short is "unexpected EOF".
  std::optional<std::string> finish();

private:
  struct State;
  std::unique_ptr<State> s_;
};

} // namespace qnet
