#include "client/answer_body.hpp"

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace qnet {

namespace http = boost::beast::http;

namespace {

std::string bodyError(const boost::system::error_code &ec) {
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
    return "malformed chunked encoding";
  return "malformed HTTP response body: " + ec.message();
}

} // namespace

BodyStep putBody(AnswerParser &parser, std::string_view in, std::string &piece,
                 std::size_t headBytes, std::size_t headLimit) {
  // One step of the parser at a time, so that every chunk line is judged as it stands,
  // however its bytes arrived.
  parser.eager(false);
  BodyStep out;
  const std::size_t start = piece.size();
  while (!parser.is_done() && out.used < in.size() && piece.size() - start < kBodyStep) {
    const std::string_view rest = in.substr(out.used);
    bool lineWhole = false;
    if (parser.atChunkLine()) {
      std::string_view line = rest;
      if (line.starts_with("\r\n")) line.remove_prefix(2); // the end of the chunk before
      const auto lf = line.find('\n');
      line = line.substr(0, lf);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > AnswerParser::kChunkLineLimit) { // (without its line end)
        out.error = "malformed chunked encoding";
        break;
      }
      if (lf == std::string_view::npos) break; // more is needed
      lineWhole = true;
    }
    // A chunk line fits in one step; data is taken up to the step's size.
    std::size_t window =
        std::min(rest.size(), lineWhole ? kBodyStep : kBodyStep - (piece.size() - start));
    boost::system::error_code ec;
    std::size_t n = 0;
    for (;;) {
      parser.bodyTo(&piece);
      n = parser.put(boost::asio::buffer(rest.data(), window), ec);
      parser.bodyTo(nullptr);
      if (n > 0 || ec != http::error::need_more || !lineWhole) break;
      // A whole line and nothing parsed: it is the last chunk's, and the parser waits for the
      // end of the trailer section, which must come within the room the head left.
      const std::size_t room = headLimit > headBytes ? headLimit - headBytes : 0;
      if (window >= std::min(rest.size(), room)) {
        if (rest.size() > room)
          out.error = fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                                  headLimit);
        break;
      }
      window = std::min(rest.size(), room);
    }
    out.used += n;
    if (ec && ec != http::error::need_more) out.error = bodyError(ec);
    if (out.error || n == 0) break;
  }
  parser.eager(true);
  return out;
}

} // namespace qnet
