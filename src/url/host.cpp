/*
 * Checks, splits and rewrites the host part of a URL, port included. Checking works on the text as
 * written and treats brackets, port and IPv6 zone separately, because each has its own rules.
 * Splitting checks nothing and hands back views into the caller's text, which must outlive them.
 * Rewriting decodes first and then escapes afresh, so a host that came escaped and one that came
 * raw end up alike.
 */
#include "url/host.hpp"

#include <algorithm>

#include "url/escape.hpp"

namespace qnet {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hostCharAllowed(unsigned char c) {
  return c >= 0x80 || isUnreserved(c) || isSubDelim(c) ||
         (c != 0 &&
          std::string_view(":[]<>\"%").find(static_cast<char>(c)) != std::string_view::npos);
}

bool validOptionalPort(std::string_view port) {
  // A bare ":" passes as a port left empty, as in "h:".
  if (port.empty() || port == ":") return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

// Escapes and characters in one piece of a host. A host's escapes may only stand for non-ASCII
// bytes or "%" itself; an IPv6 zone (after "%25" inside brackets) may escape only "%", a blank and
// ASCII bytes a host may carry raw.
Status checkHostPiece(std::string_view host, bool zone) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      const auto piece = host.substr(i, 3);
      // The size test comes first because the digits are read from the piece. Outside a zone the
      // first digit must be 8 or more: "%C3" passes, "%41" (an ASCII "A") does not.
      if (piece.size() < 3 || hexValue(piece[1]) < 0 || hexValue(piece[2]) < 0 ||
          (!zone && hexValue(piece[1]) < 8 && piece != "%25"))
        return fail("invalid URL escape " + quote(piece));
      const auto v = static_cast<unsigned char>(hexValue(piece[1]) * 16 + hexValue(piece[2]));
      // In a zone "%20" and "%41" pass, while "%2F" fails because a host may not hold "/" raw.
      if (zone && piece != "%25" && v != ' ' && (v >= 0x80 || !hostCharAllowed(v)))
        return fail("invalid URL escape " + quote(piece));
      i += 2;
    } else if (!hostCharAllowed(c)) {
      return fail("invalid character " + quote(host.substr(i, 1)) + " in host name");
    }
  }
  return {};
}

} // namespace

HostPort splitHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return {host.substr(1), {}, true};
    port = host.substr(close + 1);
    if (port.starts_with(':')) port.remove_prefix(1);
    return {host.substr(1, close - 1), port, true};
  }
  // The port is taken before host is shortened, since both are cut from the same view.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  return {host, port};
}

Status checkHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    const auto port = host.substr(close + 1);
    if (!validOptionalPort(port)) return fail("invalid port " + quote(port) + " after host");
    // The search stops at the bracket, so a "%25" after it starts no zone. "[fe80::1%25eth0]:80"
    // is checked as "[fe80::1", "%25eth0" and "]:80", the middle one by the zone rules.
    if (const auto zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      if (auto st = checkHostPiece(host.substr(0, zone), false); !st) return st;
      if (auto st = checkHostPiece(host.substr(zone, close - zone), true); !st) return st;
      return checkHostPiece(host.substr(close), false);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon);
    if (!validOptionalPort(port)) return fail("invalid port " + quote(port) + " after host");
  }
  return checkHostPiece(host, false);
}

std::string writeHost(std::string_view host) {
  // A parsed host's escapes are all valid: decode, then escape what a host may not carry raw.
  const auto decoded = unescapePath(host);
  // hostCharAllowed accepts "%" and bytes from 0x80 up, so both are shut out here: a decoded "%"
  // goes back to "%25".
  return escapeExcept(decoded ? std::string_view(*decoded) : host,
                      [](unsigned char c) { return c < 0x80 && c != '%' && hostCharAllowed(c); });
}

} // namespace qnet
