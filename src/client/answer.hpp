// Reading an answer from a peer: its head made regular first (the peers we talk to are small
// embedded servers; lines ending in a bare LF and folded continuation lines are accepted, the
// status line is checked strictly), then framed by Beast's response parser (see http/parser.hpp),
// which also delivers the body's bytes (Content-Length, chunked, or up to the end of the
// connection).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "http/headers.hpp"
#include "http/parser.hpp"

namespace qnet {

struct AnswerHead {
  int version = 11; // 10 or 11 (major * 10 + minor)
  int status = 0;
  Headers headers; // names as received, values trimmed; trailers are not added
};

// Where the head ends: the offset just past its blank line (CRLF or bare LF), or 0 while it is
// incomplete. `from` lets a caller resume a scan over bytes it has already looked at.
std::size_t findHeadEnd(std::string_view in, std::size_t from = 0);

// Rewrites a complete head (as found above) into `out` with CRLF line ends and continuation lines
// joined with one blank. Fails with the reason, e.g. `malformed HTTP status code "20"`.
Status regularHead(std::string_view head, std::string &out);

class AnswerParser final : public BoundedParser<false> {
public:
  explicit AnswerParser(AnswerHead &head);

private:
  void on_response_impl(int code, string_view reason, int version, error_code &) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code &) override;

  AnswerHead &head_;
};

} // namespace qnet
