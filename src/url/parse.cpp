// Reading URLs: parseURL and the texts of its failures.
#include <algorithm>

#include "url/url.hpp"

namespace qnet {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// User information may hold only ASCII letters, digits and -._:~!$&'()*+,;=%@.
bool validUserinfo(std::string_view s) {
  // "%" is let through here without a look at its digits; checkEscapes does that afterwards.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return isUnreserved(c) || isSubDelim(c) || ch == ':' || ch == '%' || ch == '@';
  });
}

// The first malformed escape in s.
Status checkEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    const auto piece = s.substr(i, 3);
    if (piece.size() < 3 || hexValue(piece[1]) < 0 || hexValue(piece[2]) < 0)
      return fail("invalid URL escape " + quote(piece));
  }
  return {};
}

} // namespace

// Takes the text apart from the outside in: fragment, scheme, query, then authority and path. The
// order matters, because each cut keeps later searches from finding a delimiter that belongs to
// another part.
Result<ParsedURL> parseURL(std::string_view s) {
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
  // Looks for a scheme: a letter, then letters, digits, "+", "-" or ".", up to a ":". Another
  // character first means there is none, so "a/b:c" is left whole.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with these. "8080:x" therefore goes on without one and is refused
      // further down for the colon in its first segment.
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
  // After a scheme, text without a leading "/" is kept undecoded and path stays empty:
  // "mailto:a@b" gives the opaque part "a@b".
  if (!u.scheme.empty() && (rest.empty() || rest.front() != '/')) {
    u.opaque = rest;
    if (auto st = checkEscapes(u.fragment); !st) return std::move(st).failure();
    return u;
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    rest.remove_prefix(2);
    u.hasAuthority = true;
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last "@" ends the user information, so "a@b@h" has the host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = authority.substr(0, at);
      u.hasUser = true;
      authority.remove_prefix(at + 1);
      if (!validUserinfo(u.userinfo)) return fail("net/url: invalid userinfo");
      // Has to come before the decoding below, which dereferences its result without a test and
      // would have none on a malformed escape.
      if (auto st = checkEscapes(u.userinfo); !st) return std::move(st).failure();
      // The first colon splits name from password: "a:b:c" gives "a" and "b:c".
      const auto colon = u.userinfo.find(':');
      u.hasPassword = colon != std::string::npos;
      u.username = *unescapePath(std::string_view(u.userinfo).substr(0, colon));
      if (u.hasPassword) u.password = *unescapePath(std::string_view(u.userinfo).substr(colon + 1));
    }
    if (auto st = checkHost(authority); !st) return std::move(st).failure();
    u.host = authority;
  } else if (u.scheme.empty()) {
    // Such a text could be taken for one with a scheme. "./1a:b" passes, because a "/" stands
    // before the colon.
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos &&
        rest.substr(0, colon).find('/') == std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  auto decoded = unescapePath(rest);
  if (!decoded) {
    // The decoder only says that it failed; this second pass finds the piece to name in the error.
    auto st = checkEscapes(rest);
    return fail(st ? std::string() : st.error());
  }
  u.path = std::move(*decoded);
  // Kept beside the decoded path, where "/a%2Fb" and "/a/b" can no longer be told apart.
  u.rawPath = rest;
  if (auto st = checkEscapes(u.fragment); !st) return std::move(st).failure();
  return u;
}

std::string redactPassword(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  auto at = authority.rfind('@');
  // Only the part before the "@" is searched, so the colon of a port is not taken for a
  // password's.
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
  const auto parsed = parseURL(s);
  // An empty result means that s parses; otherwise the text has the reason at its end.
  if (parsed) return {};
  const auto beforeFragment = s.substr(0, s.find('#'));
  // (When all before the "#" parses, the fragment is what failed: the whole text is quoted.)
  const auto quoted =
      beforeFragment.size() < s.size() && parseURL(beforeFragment) ? s : beforeFragment;
  return "parse " + quote(redactPassword(quoted)) + ": " + parsed.error();
}

} // namespace qnet
