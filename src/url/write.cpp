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
  writeURL(u, host, out);
  return out;
}

void writeURL(const ParsedURL &u, HostForm host, std::string &out) {
  out.clear();
  if (!u.scheme.empty()) {
    out += u.scheme;
    out.push_back(':');
  }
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
    if (host == HostForm::asWritten)
      out += u.host;
    else
      out += writeHost(u.host);
    // (The raw path, as usual, is written without a copy of its own.)
    const bool raw = rawPathUsable(u.rawPath, u.path);
    const std::string escaped = raw ? std::string() : escapePath(u.path);
    const std::string_view path = raw ? std::string_view(u.rawPath) : std::string_view(escaped);
    if (!path.empty() && path.front() != '/' && !u.host.empty()) out.push_back('/');
    // A relative path whose first segment holds ":" would read back as a scheme.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string_view::npos)
      out = "./";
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
}

} // namespace qnet
