#include "client/host.hpp"

#include "url/idna.hpp"
#include "url/url.hpp"

namespace qnet {

std::string hostField(std::string_view host) {
  if (host.ends_with(":") && (host.find(']') == std::string_view::npos || host.ends_with("]:")))
    host.remove_suffix(1);
  return std::string(host);
}

HostName hostName(const HostPort &hp) {
  HostName out;
  out.name = unescapePath(hp.name).value_or(std::string(hp.name));
  if (hp.bracketed) return out;
  // Looked up, and named in the Host field, by its ASCII form.
  if (auto ascii = asciiHostName(out.name)) {
    out.renamed = *ascii != out.name;
    out.name = *std::move(ascii);
  } else {
    out.badName = ascii.error();
  }
  return out;
}

} // namespace qnet
