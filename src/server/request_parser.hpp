// Reading a request head straight into our Request (Beast's own field container stores each
// field's length in 16 bits, so a field over ~64 KiB would throw); the body's bytes go where the
// connection names (see http/parser.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/parser.hpp"
#include "server/request.hpp"

namespace qnet {

class RequestParser final : public BoundedParser<true> {
public:
  // What a field costs against the head's limit at least: its bookkeeping (two strings) takes
  // this much memory however short it is, so a head of tiny fields cannot hold many times its
  // size.
  static constexpr std::size_t kFieldCost = 64;

  // `headLimit` bounds the head (its bytes as Beast counts them, and its fields as counted here)
  // and, on its own, the trailer section of a chunked body.
  RequestParser(Request &req, std::size_t headLimit);
  // Whether the request announced a body (a non-zero length, or chunked).
  [[nodiscard]] bool hasBody() const;
  // What the body's parser may hold back (see BoundedParser), the trailer bounded by the head
  // limit.
  [[nodiscard]] std::optional<std::size_t> holdLimit(std::string_view held) const {
    return BoundedParser::holdLimit(held, headLimit_);
  }

private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code &) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code &) override;
  void on_header_impl(error_code &) override;

  Request &req_;
  std::size_t headLimit_;
  std::size_t held_ = 0; // the head's (then the trailer's) fields, as counted
};

// Fills path and raw query from the target ("*", an absolute path, or an absolute URL); false
// when the target is none of these or its path holds a malformed escape.
bool splitTarget(Request &req);

} // namespace qnet
