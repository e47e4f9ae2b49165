// Beast's parser for either direction, reading a message straight into our own types: the head
// through the subclass's field callbacks, the body's bytes into whatever buffer the reader names,
// piece by piece. The chunked framing is tracked so that what the parser holds back unparsed (a
// chunk line, the trailer section) can be bounded against a peer that never ends it.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qnet {

template <bool isRequest> class BoundedParser : public boost::beast::http::basic_parser<isRequest> {
public:
  // The longest chunk line (size, extensions and its line end), as the reference reads them.
  static constexpr std::size_t kChunkLineLimit = 4096;

  // Body bytes parsed from now on are appended here (nowhere when null).
  void bodyTo(std::string *sink) { sink_ = sink; }

  // A chunked body waits for a chunk line (the first, or the one after a chunk's data).
  [[nodiscard]] bool atChunkLine() const {
    return this->is_header_done() && this->chunked() && !this->is_done() && chunkLeft_ == 0;
  }

  // While the body's parser needs more: how many bytes it may hold back unparsed, `held` being
  // what it has not taken of the buffer. Before a chunk's data, a chunk line up to its limit;
  // after the last chunk's line, the trailer section up to `trailerLimit`; zero when what is held
  // is over its bound. None when nothing is held back (a body by length, a chunk's data).
  [[nodiscard]] std::optional<std::size_t> holdLimit(std::string_view held,
                                                     std::size_t trailerLimit) const {
    if (!this->chunked() || chunkLeft_ > 0) return std::nullopt;
    // The CRLF that ends a chunk's data is parsed with the next chunk's line.
    const std::size_t from = held.starts_with("\r\n") ? 2 : 0;
    const auto eol = held.find("\r\n", from);
    if (eol == std::string_view::npos) return from + kChunkLineLimit;
    // A whole line held back is the last chunk's (any other is parsed at once): its trailer
    // section follows.
    if (eol + 2 - from > kChunkLineLimit) return 0;
    return eol + 2 + trailerLimit;
  }

protected:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  // `judgeChunkLines`: a chunk line that came whole with extensions over the limit is refused
  // here, as one still coming would be (see holdLimit). (The client judges each line itself
  // before it reaches the parser.)
  explicit BoundedParser(bool judgeChunkLines) : judgeChunkLines_(judgeChunkLines) {}

  // The start line of the other direction never comes.
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code &) override {}
  void on_response_impl(int, string_view, int, error_code &) override {}
  void on_header_impl(error_code &) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t> &, error_code &) override {}
  void on_finish_impl(error_code &) override {}

  std::size_t on_body_impl(string_view body, error_code &) override {
    if (sink_) sink_->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code &ec) override {
    if (judgeChunkLines_ && extensions.size() > kChunkLineLimit) {
      ec = boost::beast::http::error::bad_chunk_extension;
      return;
    }
    chunkLeft_ = size;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code &) override {
    if (sink_) sink_->append(body.data(), body.size());
    chunkLeft_ = remain - std::min<std::uint64_t>(remain, body.size());
    return body.size();
  }

private:
  std::string *sink_ = nullptr;
  std::uint64_t chunkLeft_ = 0; // data of the current chunk not yet parsed
  bool judgeChunkLines_;
};

} // namespace qnet
