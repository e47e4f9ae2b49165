#include "client/host.hpp"

#include "url/idna.hpp"
#include "url/url.hpp"

namespace qnet {

HostPort splitHost(std::string_view h) {
  HostPort out;
  if (h.starts_with("[")) {
    const auto close = h.rfind(']');
    out.bracketed = true;
    out.host = h.substr(1, close == std::string_view::npos ? close : close - 1);
    if (close != std::string_view::npos) out.port = h.substr(close + 1);
  } else if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    out.host = h.substr(0, colon);
    out.port = h.substr(colon);
  } else {
    out.host = h;
  }
  if (out.port.starts_with(':')) out.port.remove_prefix(1);
  return out;
}

std::string hostField(std::string_view host) {
  if (host.ends_with(":") && (host.find(']') == std::string_view::npos || host.ends_with("]:")))
    host.remove_suffix(1);
  return std::string(host);
}

HostName hostName(const HostPort &hp) {
  HostName out;
  out.name = unescapePath(hp.host).value_or(std::string(hp.host));
  if (hp.bracketed) return out;
  // Looked up, and named in the Host field, by its ASCII form.
  std::string bad;
  if (auto ascii = asciiHostName(out.name, bad)) {
    out.renamed = *ascii != out.name;
    out.name = std::move(*ascii);
  } else {
    out.badName = std::move(bad);
  }
  return out;
}

} // namespace qnet
