// Reading a request head straight into our Request (Beast's own field container stores each
// field's length in 16 bits, so a field over ~64 KiB would throw), and the body's bytes into
// whatever buffer the connection names, piece by piece.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <string>

#include "proxy/net/request.hpp"

namespace qnet {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
  explicit RequestParser(Request &req) : req_(req) {}
  // Body bytes parsed from now on are appended here.
  void bodyTo(std::string *sink) { sink_ = sink; }
  // Whether the request announced a body (a non-zero length, or chunked).
  [[nodiscard]] bool hasBody() const;

private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code &) override;
  void on_response_impl(int, string_view, int, error_code &) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code &) override;
  void on_header_impl(error_code &) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t> &, error_code &) override {}
  std::size_t on_body_impl(string_view body, error_code &) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code &) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code &) override;
  void on_finish_impl(error_code &) override {}

  Request &req_;
  std::string *sink_ = nullptr;
};

// Fills path and raw query from the target ("*", an absolute path, or an absolute URL); false
// when the target is none of these or its path holds a malformed escape.
bool splitTarget(Request &req);

} // namespace qnet
