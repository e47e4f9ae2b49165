#include "server/request_parser.hpp"

#include <algorithm>

#include "url/url.hpp"

namespace qnet {

RequestParser::RequestParser(Request &req, std::size_t headLimit)
    : req_(req), headLimit_(headLimit) {
  header_limit(static_cast<std::uint32_t>(headLimit));
}

bool RequestParser::hasBody() const {
  if (chunked()) return true;
  const auto n = content_length();
  return n && *n > 0;
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code &) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.version = version;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code &ec) {
  // Its line's bytes (name, ": ", value, CRLF), or its bookkeeping when that is more.
  held_ += std::max(name.size() + value.size() + 4, kFieldCost);
  if (held_ > headLimit_) {
    ec = boost::beast::http::error::header_limit;
    return;
  }
  req_.headers.add({name.data(), name.size()}, {value.data(), value.size()});
}

void RequestParser::on_header_impl(error_code &) {
  held_ = 0; // fields from now on are a chunked body's trailer, counted on their own
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view extensions,
                                         error_code &ec) {
  // A long line that came whole is refused as one still coming would be (see holdLimit).
  if (extensions.size() > kChunkLineLimit) {
    ec = boost::beast::http::error::bad_chunk_extension;
    return;
  }
  chunkLeft_ = size;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code &) {
  if (sink_) sink_->append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, string_view body,
                                              error_code &) {
  if (sink_) sink_->append(body.data(), body.size());
  chunkLeft_ = remain - body.size();
  return body.size();
}

std::optional<std::size_t> RequestParser::holdLimit(std::string_view held) const {
  if (!chunked() || chunkLeft_ > 0) return std::nullopt;
  // The CRLF that ends a chunk's data is parsed with the next chunk's line.
  const std::size_t from = held.starts_with("\r\n") ? 2 : 0;
  const auto eol = held.find("\r\n", from);
  if (eol == std::string_view::npos) return from + kChunkLineLimit;
  // A whole line held back is the last chunk's (any other is parsed at once): its trailer
  // section follows.
  if (eol + 2 - from > kChunkLineLimit) return 0;
  return eol + 2 + headLimit_;
}

bool splitTarget(Request &req) {
  if (req.target == "*") {
    req.path.assign(1, '*'); // (not = "*": GCC 12 warns wrongly on that inlined copy)
    return true;
  }
  if (!req.target.empty() && req.target.front() == '/') {
    const auto qm = req.target.find('?');
    auto decoded = unescapePath(std::string_view(req.target).substr(0, qm));
    if (qm != std::string::npos) req.rawQuery = req.target.substr(qm + 1);
    if (!decoded) return false;
    req.path = std::move(*decoded);
    return true;
  }
  if (auto u = parseURL(req.target); u && !u->scheme.empty() && u->hasAuthority) {
    req.path = u->path;
    req.rawQuery = u->query;
    return true;
  }
  return false;
}

} // namespace qnet
