// Writing URLs back as text.
#include "url/url.hpp"

namespace qnet {

namespace {

// What user names and passwords carry raw when written back.
bool userKeepsRaw(unsigned char c) {
  return isUnreserved(c) || (c != 0 && std::string_view("$&+,;=").find(static_cast<char>(c)) !=
                                           std::string_view::npos);
}

} // namespace

std::string escapedPath(const ParsedURL &u) {
  return rawPathUsable(u.rawPath, u.path) ? u.rawPath : escapePath(u.path);
}

std::string writeURL(const ParsedURL &u, HostForm host) {
  std::string out;
  if (!u.scheme.empty()) out = u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (u.hasAuthority && (!u.scheme.empty() || !u.host.empty() || u.hasUser) &&
        (!u.host.empty() || !u.path.empty() || u.hasUser))
      out += "//";
    if (u.hasUser) {
      out += escapeExcept(u.username, userKeepsRaw);
      if (u.hasPassword) {
        out.push_back(':');
        out += escapeExcept(u.password, userKeepsRaw);
      }
      out.push_back('@');
    }
    out += host == HostForm::asWritten ? u.host : writeHost(u.host);
    std::string path = escapedPath(u);
    if (!path.empty() && path.front() != '/' && !u.host.empty()) out.push_back('/');
    // A relative path whose first segment holds ":" would read back as a scheme.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out = "./";
    out += path;
  }
  if (u.hasQuery) {
    out.push_back('?');
    out += u.query;
  }
  if (!u.fragment.empty()) { // (an empty fragment is not written back)
    out.push_back('#');
    out += u.fragment;
  }
  return out;
}

} // namespace qnet
