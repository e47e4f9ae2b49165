// Reading a request head straight into our Request (Beast's own field container stores each
// field's length in 16 bits, so a field over ~64 KiB would throw), and the body's bytes into
// whatever buffer the connection names, piece by piece.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "server/request.hpp"

namespace qnet {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
  // The longest chunk line (size, extensions and its CRLF), as the reference reads them.
  static constexpr std::size_t kChunkLineLimit = 4096;
  // What a field costs against the head's limit at least: its bookkeeping (two strings) takes
  // this much memory however short it is, so a head of tiny fields cannot hold many times its
  // size.
  static constexpr std::size_t kFieldCost = 64;

  // `headLimit` bounds the head (its bytes as Beast counts them, and its fields as counted here)
  // and, on its own, the trailer section of a chunked body.
  RequestParser(Request &req, std::size_t headLimit);
  // Body bytes parsed from now on are appended here.
  void bodyTo(std::string *sink) { sink_ = sink; }
  // Whether the request announced a body (a non-zero length, or chunked).
  [[nodiscard]] bool hasBody() const;
  // While the body's parser needs more: how many bytes it may hold back unparsed, `held` being
  // what it has not taken of the buffer. Before a chunk's data, a chunk line up to its limit;
  // after the last chunk's line, the trailer section up to the head limit; zero when what is held
  // is over its bound. None when nothing is held back (a body by length, a chunk's data).
  [[nodiscard]] std::optional<std::size_t> holdLimit(std::string_view held) const;

private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code &) override;
  void on_response_impl(int, string_view, int, error_code &) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code &) override;
  void on_header_impl(error_code &) override;
  void on_body_init_impl(const boost::optional<std::uint64_t> &, error_code &) override {}
  std::size_t on_body_impl(string_view body, error_code &) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code &ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code &) override;
  void on_finish_impl(error_code &) override {}

  Request &req_;
  std::string *sink_ = nullptr;
  std::size_t headLimit_;
  std::size_t held_ = 0;        // the head's (then the trailer's) fields, as counted
  std::uint64_t chunkLeft_ = 0; // bytes of the current chunk's data still to come
};

// Fills path and raw query from the target ("*", an absolute path, or an absolute URL); false
// when the target is none of these or its path holds a malformed escape.
bool splitTarget(Request &req);

} // namespace qnet
