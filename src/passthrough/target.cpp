#include "passthrough/target.hpp"

#include "url/url.hpp"

namespace qpass {

qnet::Result<std::string> normalizeTarget(std::string_view target) {
  auto u = qnet::parseURL(target);
  if (!u) return std::move(u).failure();
  if (u->host.size() >= 3 && u->host.compare(u->host.size() - 3, 3, ":80") == 0)
    u->host.resize(u->host.size() - 3);
  return qnet::writeURL(*u, qnet::HostForm::asWritten);
}

} // namespace qpass
