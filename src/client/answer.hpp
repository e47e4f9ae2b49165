// Reading an answer from a peer: its head made regular first (the peers we talk to are small
// embedded servers; lines ending in a bare LF and folded continuation lines are accepted, the
// status line is checked strictly), then framed by Beast's response parser, which also delivers
// the body's bytes (Content-Length, chunked, or up to the end of the connection).
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qnet {

using FieldList = std::vector<std::pair<std::string, std::string>>;

struct AnswerHead {
  int version = 11; // 10 or 11 (major * 10 + minor)
  int status = 0;
  FieldList headers; // names as received, values trimmed; trailers are not added
};

// Where the head ends: the offset just past its blank line (CRLF or bare LF), or 0 while it is
// incomplete. `from` lets a caller resume a scan over bytes it has already looked at.
std::size_t findHeadEnd(std::string_view in, std::size_t from = 0);

// Rewrites a complete head (as found above) with CRLF line ends and continuation lines joined
// with one blank. On failure returns the reason, e.g. `malformed HTTP status code "20"`.
std::optional<std::string> regularHead(std::string_view head, std::string &out);

class AnswerParser final : public boost::beast::http::basic_parser<false> {
public:
  explicit AnswerParser(AnswerHead &head);
  // Body bytes parsed from now on are appended here.
  void bodyTo(std::string *sink) { sink_ = sink; }
  // A chunked body waits for a chunk line (the first, or the one after a chunk's data).
  [[nodiscard]] bool atChunkLine() const {
    return is_header_done() && chunked() && !is_done() && chunkLeft_ == 0;
  }

private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code &) override {}
  void on_response_impl(int code, string_view reason, int version, error_code &) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code &) override;
  void on_header_impl(error_code &) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t> &, error_code &) override {}
  std::size_t on_body_impl(string_view body, error_code &) override;
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code &) override {
    chunkLeft_ = size;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code &) override;
  void on_finish_impl(error_code &) override {}

  AnswerHead &head_;
  std::string *sink_ = nullptr;
  std::uint64_t chunkLeft_ = 0; // data of the current chunk not yet parsed
};

} // namespace qnet
