// Resolving a reference (a redirect's Location) against the URL it came from.
#include "url/url.hpp"

namespace qnet {

namespace {

// Dot segments removed from a merged path, as the reference does when resolving.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref.front() != '/') {
    // The reference replaces what follows the base's last "/": "/a/b/c" with "../d" gives
    // "/a/b/../d".
    const auto slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return {};
  // While segments are added, dst carries one "/" more than the result. "/a/b/../d" grows to
  // "//a/b", shrinks to "//a" and ends as "//a/d"; the extra "/" goes at the end.
  std::string dst(1, '/');
  // True while no separator is due, so the empty element before a leading "/" adds nothing.
  bool first = true;
  std::string_view rest = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const auto slash = rest.find('/');
    found = slash != std::string_view::npos;
    elem = rest.substr(0, slash);
    rest = found ? rest.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Back to the "/" before the last segment written (the leading one does not count).
      const auto index = std::string_view(dst).substr(1).rfind('/');
      if (index == std::string_view::npos) {
        dst.resize(1);
        first = true;
      } else {
        dst.resize(index + 1);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so "/a/b/." ends as "/a/b/".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

void setPath(ParsedURL &u, std::string p) {
  // Falls back to the raw text if it does not decode.
  u.path = unescapePath(p).value_or(p);
  u.rawPath = std::move(p);
}

} // namespace

ParsedURL resolveReference(const ParsedURL &base, const ParsedURL &ref) {
  ParsedURL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  // A reference with its own scheme, host or user takes no path from the base; its own path only
  // loses its dot segments.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUser) {
    setPath(url, resolvePath(escapedPath(ref), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.hasUser = false;
    url.userinfo.clear();
    url.username.clear();
    url.password.clear();
    url.hasPassword = false;
    url.host.clear();
    url.path.clear();
    url.rawPath.clear();
    return url;
  }
  // An empty reference or a bare "#f" keeps the base's query, while "?x" replaces it. The base's
  // fragment comes along only if the reference has none.
  if (ref.path.empty() && !ref.hasQuery) {
    url.query = base.query;
    url.hasQuery = base.hasQuery;
    if (ref.fragment.empty()) {
      url.fragment = base.fragment;
      url.hasFragment = base.hasFragment;
    }
  }
  url.host = base.host;
  url.hasAuthority = base.hasAuthority;
  url.userinfo = base.userinfo;
  url.hasUser = base.hasUser;
  url.username = base.username;
  url.password = base.password;
  url.hasPassword = base.hasPassword;
  // The escaped forms are merged, so an escaped "/" inside a segment does not count as a
  // separator.
  setPath(url, resolvePath(escapedPath(base), escapedPath(ref)));
  return url;
}

} // namespace qnet
