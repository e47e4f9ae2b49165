#include "server/request_parser.hpp"

#include <algorithm>

#include "url/url.hpp"

namespace qnet {

RequestParser::RequestParser(Request &req, std::size_t headLimit)
    : BoundedParser(true), req_(req), headLimit_(headLimit) {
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

bool splitTarget(Request &req) {
  if (req.target == "*") {
    req.path.assign(1, '*'); // (not = "*": GCC 12 warns wrongly on that inlined copy)
    return true;
  }
  if (!req.target.empty() && req.target.front() == '/') {
    const auto qm = req.target.find('?');
    auto decoded = unescapePath(std::string_view(req.target).substr(0, qm));
    if (qm != std::string::npos) req.rawQuery.assign(req.target, qm + 1);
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
