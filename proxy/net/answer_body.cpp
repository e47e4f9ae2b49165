#include "proxy/net/answer_body.hpp"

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
  std::size_t window = std::min(in.size(), kBodyStep);
  for (;;) {
    boost::system::error_code ec;
    parser.bodyTo(&piece);
    const auto n = parser.put(boost::asio::buffer(in.data(), window), ec);
    parser.bodyTo(nullptr);
    if (ec && ec != http::error::need_more) return {n, bodyError(ec)};
    if (n > 0 || !ec || !parser.chunked()) return {n, std::nullopt};
    // Nothing parsed: the parser waits for the end of a chunk line, or for the end of the last
    // chunk's trailer section (it parses either only once it is whole).
    std::string_view line = in;
    if (line.starts_with("\r\n")) line.remove_prefix(2); // the end of the chunk before
    const auto lf = line.find('\n');
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kChunkLineLimit) return {0, "malformed chunked encoding"};
    if (lf == std::string_view::npos) return {0, std::nullopt};
    // The line is whole, so this is the last chunk's trailer: it gets all that has come, as
    // long as that stays within the room left to it.
    if (headBytes + in.size() > headLimit)
      return {0, fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                             headLimit)};
    if (window == in.size()) return {0, std::nullopt};
    window = in.size();
  }
}

} // namespace qnet
