/*
 * Rewrites a target by parsing it and writing it back; one overload fills the caller's string, the
 * other wraps it.
 */
#include "passthrough/target.hpp"

#include "url/url.hpp"

namespace qpass {

qnet::Status normalizeTarget(std::string_view target, std::string &out) {
  auto u = qnet::parseURL(target);
  if (!u) return std::move(u).failure();
  // "h:80" becomes "h", while "h:8080" ends in "080" and stays.
  if (u->host.size() >= 3 && u->host.compare(u->host.size() - 3, 3, ":80") == 0)
    u->host.resize(u->host.size() - 3);
  qnet::writeURL(*u, qnet::HostForm::asWritten, out);
  return {};
}

qnet::Result<std::string> normalizeTarget(std::string_view target) {
  std::string out;
  if (auto s = normalizeTarget(target, out); !s) return std::move(s).failure();
  return out;
}

} // namespace qpass
