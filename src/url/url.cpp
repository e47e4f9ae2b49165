#include "url/url.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace qnet {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string &out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// s with every byte that `keep` refuses written as %XX.
template <typename Keep> std::string escapeExcept(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c))
      out.push_back(ch);
    else
      appendEscaped(out, c);
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Characters a path carries without escaping when written from its decoded form.
bool pathKeepsRaw(unsigned char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
  case '$':
  case '&':
  case '+':
  case ',':
  case '/':
  case ':':
  case ';':
  case '=':
  case '@': return true;
  default: return false;
  }
}

// Characters a raw path may hold as written (besides valid %XX escapes).
bool pathAllowsRaw(unsigned char c) {
  if (pathKeepsRaw(c)) return true;
  switch (c) {
  case '!':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '[':
  case ']': return true;
  default: return false;
  }
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

} // namespace

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

QueryValues parseQuery(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    std::string_view piece;
    const auto amp = raw.find('&');
    if (amp == std::string_view::npos) {
      piece = raw;
      raw = {};
    } else {
      piece = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::string_view name = piece;
    std::string_view value;
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    auto n = unescapeQuery(name);
    if (!n) continue;
    auto v = unescapeQuery(value);
    if (!v) continue;
    auto it = q.find(*n);
    if (it == q.end()) it = q.emplace(std::move(*n), std::vector<std::string>{}).first;
    it->second.push_back(std::move(*v));
  }
  return q;
}

std::string firstValue(const QueryValues &q, std::string_view name) {
  const auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 2 + 8);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string encodeQuery(const QueryValues &q) {
  std::string out;
  for (const auto &[name, values] : q) {
    const std::string key = queryEscape(name);
    for (const auto &v : values) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += queryEscape(v);
    }
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  if (p.front() != '/') in.push_back('/');
  in.append(p);
  // Rooted clean: process segments, ".." never climbs above the root.
  std::vector<std::string_view> segs;
  std::string_view rest(in);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (const auto seg : segs) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (in.back() == '/') out.push_back('/');
  return out;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  std::string_view rest = p.substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1); // a final "/" leaves rest empty: kept by cleanPath
  }
  return true;
}

std::string escapePath(std::string_view path) { return escapeExcept(path, pathKeepsRaw); }

namespace {

// Whether a raw path is a valid escaped form of `decoded` that may be written as it stands.
bool rawPathUsable(std::string_view raw, std::string_view decoded) {
  for (const char ch : raw)
    if (ch != '%' && !pathAllowsRaw(static_cast<unsigned char>(ch))) return false;
  auto again = unescapePath(raw);
  return again && *again == decoded;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 sub-delimiters: ! $ & ' ( ) * + , ; =
bool isSubDelim(unsigned char c) {
  return c != 0 &&
         std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool hostCharAllowed(unsigned char c) {
  return c >= 0x80 || isUnreserved(c) || isSubDelim(c) ||
         (c != 0 &&
          std::string_view(":[]<>\"%").find(static_cast<char>(c)) != std::string_view::npos);
}

bool validOptionalPort(std::string_view port) {
  if (port.empty() || port == ":") return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

// Escapes and characters in one piece of a host. A host's escapes may only stand for non-ASCII
// bytes or "%" itself; an IPv6 zone (after "%25" inside brackets) may escape only "%", a blank and
// ASCII bytes a host may carry raw.
std::optional<std::string> checkHostPiece(std::string_view host, bool zone) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      const auto piece = host.substr(i, 3);
      if (piece.size() < 3 || hexValue(piece[1]) < 0 || hexValue(piece[2]) < 0 ||
          (!zone && hexValue(piece[1]) < 8 && piece != "%25"))
        return "invalid URL escape " + quote(piece);
      const auto v = static_cast<unsigned char>(hexValue(piece[1]) * 16 + hexValue(piece[2]));
      if (zone && piece != "%25" && v != ' ' && (v >= 0x80 || !hostCharAllowed(v)))
        return "invalid URL escape " + quote(piece);
      i += 2;
    } else if (!hostCharAllowed(c)) {
      return "invalid character " + quote(host.substr(i, 1)) + " in host name";
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    const auto port = host.substr(close + 1);
    if (!validOptionalPort(port)) return "invalid port " + quote(port) + " after host";
    if (const auto zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      if (auto e = checkHostPiece(host.substr(0, zone), false)) return e;
      if (auto e = checkHostPiece(host.substr(zone, close - zone), true)) return e;
      return checkHostPiece(host.substr(close), false);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon);
    if (!validOptionalPort(port)) return "invalid port " + quote(port) + " after host";
  }
  return checkHostPiece(host, false);
}

// User information may hold only ASCII letters, digits and -._:~!$&'()*+,;=%@.
bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return isUnreserved(c) || isSubDelim(c) || ch == ':' || ch == '%' || ch == '@';
  });
}

std::string badEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    const auto piece = s.substr(i, 3);
    if (piece.size() < 3 || hexValue(piece[1]) < 0 || hexValue(piece[2]) < 0)
      return "invalid URL escape " + quote(piece);
  }
  return {};
}

} // namespace

std::optional<ParsedURL> parseURL(std::string_view s, std::string *error) {
  auto fail = [&](std::string why) -> std::optional<ParsedURL> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return fail("net/url: invalid control character in URL");
  }
  ParsedURL u;
  std::string_view rest = s;
  // The fragment is cut off first and checked last: a failure before it is the one reported.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  auto fragmentFails = [&u] { return badEscape(u.fragment); };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = asciiLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (const auto qm = rest.find('?'); qm != std::string_view::npos) {
    u.query = rest.substr(qm + 1);
    u.hasQuery = true;
    rest = rest.substr(0, qm);
  }
  if (!u.scheme.empty() && (rest.empty() || rest.front() != '/')) {
    u.opaque = rest;
    if (auto e = fragmentFails(); !e.empty()) return fail(std::move(e));
    return u;
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    rest.remove_prefix(2);
    u.hasAuthority = true;
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = authority.substr(0, at);
      u.hasUser = true;
      authority.remove_prefix(at + 1);
      if (!validUserinfo(u.userinfo)) return fail("net/url: invalid userinfo");
      if (auto e = badEscape(u.userinfo); !e.empty()) return fail(std::move(e));
      const auto colon = u.userinfo.find(':');
      u.hasPassword = colon != std::string::npos;
      u.username = *unescapePath(std::string_view(u.userinfo).substr(0, colon));
      if (u.hasPassword) u.password = *unescapePath(std::string_view(u.userinfo).substr(colon + 1));
    }
    if (auto e = checkHost(authority)) return fail(std::move(*e));
    u.host = authority;
  } else if (u.scheme.empty()) {
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos &&
        rest.substr(0, colon).find('/') == std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  auto decoded = unescapePath(rest);
  if (!decoded) return fail(badEscape(rest));
  u.path = std::move(*decoded);
  u.rawPath = rest;
  if (auto e = fragmentFails(); !e.empty()) return fail(std::move(e));
  return u;
}

std::string redactPassword(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  auto at = authority.rfind('@');
  auto colon = authority.substr(0, at == std::string_view::npos ? 0 : at).find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) {
    // A password holding "/", "?" or "#" ends the authority early, and the text then fails to
    // parse: it is shown in errors, so everything from the first ":" to the last "@" goes.
    const auto lastAt = url.rfind('@');
    colon = url.find(':', start);
    if (lastAt == std::string_view::npos || colon == std::string_view::npos || colon > lastAt ||
        parseURL(url))
      return std::string(url);
    colon -= start;
    at = lastAt - start;
  }
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::string parseFailure(std::string_view s) {
  std::string why;
  if (parseURL(s, &why)) return {};
  const auto beforeFragment = s.substr(0, s.find('#'));
  // (When all before the "#" parses, the fragment is what failed: the whole text is quoted.)
  const auto quoted =
      beforeFragment.size() < s.size() && parseURL(beforeFragment) ? s : beforeFragment;
  return "parse " + quote(redactPassword(quoted)) + ": " + why;
}

std::string escapedPath(const ParsedURL &u) {
  return rawPathUsable(u.rawPath, u.path) ? u.rawPath : escapePath(u.path);
}

std::string writeHost(std::string_view host) {
  // A parsed host's escapes are all valid: decode, then escape what a host may not carry raw.
  const auto decoded = unescapePath(host);
  return escapeExcept(decoded ? std::string_view(*decoded) : host,
                      [](unsigned char c) { return c < 0x80 && c != '%' && hostCharAllowed(c); });
}

namespace {

// Dot segments removed from a merged path, as the reference does when resolving.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref.front() != '/') {
    const auto slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return {};
  std::string dst(1, '/');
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
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

void setPath(ParsedURL &u, std::string p) {
  u.path = unescapePath(p).value_or(p);
  u.rawPath = std::move(p);
}

} // namespace

ParsedURL resolveReference(const ParsedURL &base, const ParsedURL &ref) {
  ParsedURL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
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
  setPath(url, resolvePath(escapedPath(base), escapedPath(ref)));
  return url;
}

namespace {

// What user names and passwords carry raw when written back.
bool userKeepsRaw(unsigned char c) {
  return isUnreserved(c) || (c != 0 && std::string_view("$&+,;=").find(static_cast<char>(c)) !=
                                           std::string_view::npos);
}

std::string writeURLAs(const ParsedURL &u, bool hostAsWritten) {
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
    out += hostAsWritten ? u.host : writeHost(u.host);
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

} // namespace

std::string writeURL(const ParsedURL &u) { return writeURLAs(u, false); }

std::string normalizeTarget(std::string_view target, std::string *parseError) {
  auto u = parseURL(target, parseError);
  if (!u) return std::string(target);
  if (u->host.size() >= 3 && u->host.compare(u->host.size() - 3, 3, ":80") == 0)
    u->host.resize(u->host.size() - 3);
  return writeURLAs(*u, true);
}

} // namespace qnet
