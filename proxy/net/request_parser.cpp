/*
 * Feeds a request's start line, fields and body into storage the caller owns, through callbacks
 * that Beast's parser makes while it reads. The body goes to whichever sink is set at that moment.
 * splitTarget works on the Request afterwards, so it needs the target already filled in.
 */
#include "proxy/net/request_parser.hpp"

#include "proxy/net/url.hpp"

namespace qnet {

// Meaningful once the head is parsed. An announced length of 0 counts as no body.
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
                                  error_code &) {
  req_.headers.add({name.data(), name.size()}, {value.data(), value.size()});
}

std::size_t RequestParser::on_body_impl(string_view body, error_code &) {
  // Without a sink the bytes are dropped, yet still reported as consumed so that parsing moves on.
  if (sink_) sink_->append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code &) {
  if (sink_) sink_->append(body.data(), body.size());
  return body.size();
}

bool splitTarget(Request &req) {
  if (req.target == "*") {
    req.path.assign(1, '*'); // (not = "*": GCC 12 warns wrongly on that inlined copy)
    return true;
  }
  if (!req.target.empty() && req.target.front() == '/') {
    // Look for "?" before decoding, so an escaped %3F stays in the path.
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
