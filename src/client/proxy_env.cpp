/*
 * Turns the proxy variables into at most two parsed proxies and a list of exclusion rules, then
 * tells for each request which proxy, if any, it goes through. fromEnvironment does all the
 * parsing and drops entries it can't use, so the result is plain data. choose picks a proxy by
 * scheme and asks excluded, which stops at the first rule that matches. Hosts are compared in
 * lower case and mapped IPv4 addresses as IPv4, so rules and requests must be brought to the same
 * form before they meet.
 */
#include "client/proxy_env.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/text.hpp"
#include "client/host.hpp"
#include "platform/lookup.hpp"
#include "url/url.hpp"

namespace qnet {

namespace ip = boost::asio::ip;

namespace {

const char *envGet(const char *name) { return std::getenv(name); }

// An empty variable counts as unset, so an empty upper-case one still lets the lower-case one
// through. The text is copied at once, so nothing keeps a pointer into the environment.
std::string anyOf(const char *(*get)(const char *), const char *upper, const char *lower) {
  if (const char *v = get(upper); v && *v) return v;
  if (const char *v = get(lower); v && *v) return v;
  return {};
}

bool usableScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "socks5" || s == "socks5h";
}

// A proxy URL; a bare "host:port" is read as http://host:port.
std::optional<ProxyChoice> parseProxy(const std::string &value) {
  if (value.empty()) return std::nullopt;
  auto u = parseURL(value);
  if (!u || !usableScheme(u->scheme) || u->host.empty()) u = parseURL("http://" + value);
  if (!u || !usableScheme(u->scheme) || u->host.empty()) return std::nullopt;
  ProxyChoice c;
  c.scheme = u->scheme;
  c.display = value;
  std::string host = u->host;
  const std::string_view port = c.scheme == "http" ? "80" : c.scheme == "https" ? "443" : "1080";
  // "proxy.lan" becomes "proxy.lan:80" for http. "proxy.lan:" also has an empty port but brings
  // its own colon, so only the number is added.
  if (splitHost(host).port.empty()) {
    // (Appended in two steps: GCC 12 wrongly warns on `":" + std::string(port)` inlined here.)
    if (!host.ends_with(':')) host.push_back(':');
    host.append(port);
  }
  c.host = std::move(host);
  if (u->hasUser) {
    // Split at the first colon and decode afterwards: "u:p:q" is user "u" with password "p:q", and
    // an encoded colon (%3A) in the user name does not split it.
    const auto sep = u->userinfo.find(':');
    auto user = unescapePath(std::string_view(u->userinfo).substr(0, sep));
    auto password = sep == std::string::npos
                        ? std::optional<std::string>(std::string())
                        : unescapePath(std::string_view(u->userinfo).substr(sep + 1));
    // A bad escape discards the whole proxy instead of using it with wrong credentials.
    if (!user || !password) return std::nullopt;
    c.hasUser = true;
    c.user = std::move(*user);
    c.password = std::move(*password);
    c.auth = basicAuth(c.user, c.password);
  }
  return c;
}

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is that IPv4 address.
ip::address unmapped(const ip::address &a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// A NO_PROXY entry, "host:port" or "[v6]:port", into its parts; none when there is no port. (Not
// a URL's host: an IPv6 address stands here without brackets, "::1", and is no host with a port.)
std::optional<HostPort> entryHostPort(std::string_view s) {
  // "[::1]:80" gives "::1" and "80". For "[::1]" the one-character substr starts at the end of the
  // text and is empty, so the entry counts as having no port.
  if (s.starts_with("[")) {
    const auto close = s.find(']');
    if (close == std::string_view::npos || s.substr(close + 1, 1) != ":") return std::nullopt;
    return HostPort{s.substr(1, close - 1), s.substr(close + 2), true};
  }
  const auto colon = s.rfind(':');
  // A second colon means a bare IPv6 address, whose last group must not be taken for a port.
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return HostPort{s.substr(0, colon), s.substr(colon + 1)};
}

} // namespace

ProxySettings ProxySettings::fromEnvironment(const char *(*get)(const char *)) {
  if (!get) get = envGet;
  ProxySettings s;
  s.http_ = parseProxy(anyOf(get, "HTTP_PROXY", "http_proxy"));
  s.https_ = parseProxy(anyOf(get, "HTTPS_PROXY", "https_proxy"));
  const std::string noProxy = anyOf(get, "NO_PROXY", "no_proxy");
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Lower case here matches the lowered host that choose passes on, as the later comparisons are
    // exact.
    std::string entry = asciiLower(trimSpace(rest.substr(0, comma)));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      s.all_ = true;
      break;
    }
    Rule r;
    if (entry.find('/') != std::string::npos) {
      const auto slash = entry.find('/');
      const auto addr = hostAddress(std::string_view(entry).substr(0, slash));
      const auto bits = parseInt64(std::string_view(entry).substr(slash + 1));
      if (addr && bits && *bits >= 0 && *bits <= (addr->is_v4() ? 32 : 128)) {
        r.ip = *addr;
        r.prefix = static_cast<int>(*bits);
        s.rules_.push_back(std::move(r));
      }
      continue;
    }
    std::string_view host = entry;
    std::string_view port;
    if (const auto hp = entryHostPort(entry)) {
      if (hp->name.empty()) continue;
      host = hp->name;
      port = hp->port;
    }
    // The prefix stays at -1, which excluded reads as a match on the exact address.
    if (const auto addr = hostAddress(host)) {
      r.ip = unmapped(*addr);
      r.port = port;
      s.rules_.push_back(std::move(r));
      continue;
    }
    // "*.example.com" is cut to ".example.com" and matches subdomains only. "example.com" is
    // stored as ".example.com" with matchSelf set, so it matches the name itself as well.
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.empty()) continue;
    r.matchSelf = host.front() != '.';
    // (Built in place: GCC 12 wrongly warns on `"." + std::string(host)` inlined here.)
    if (r.matchSelf) r.domain.push_back('.');
    r.domain.append(host);
    r.port = port;
    s.rules_.push_back(std::move(r));
  }
  return s;
}

bool ProxySettings::excluded(std::string_view host, std::string_view port) const {
  if (all_ || host == "localhost") return true;
  const auto parsed = hostAddress(host);
  const auto addr = parsed ? unmapped(*parsed) : ip::address();
  if (parsed && addr.is_loopback()) return true;
  for (const auto &r : rules_) {
    if (!r.port.empty() && r.port != port) continue;
    if (r.ip) {
      if (!parsed) continue;
      const auto &want = *r.ip;
      if (r.prefix < 0) {
        if (want == addr) return true;
      } else if (want.is_v4() && addr.is_v4()) {
        const auto net = ip::make_network_v4(want.to_v4(), r.prefix).canonical();
        if (ip::make_network_v4(addr.to_v4(), r.prefix).canonical() == net) return true;
      } else if (want.is_v6() && addr.is_v6()) {
        const auto net = ip::make_network_v6(want.to_v6(), r.prefix).canonical();
        if (ip::make_network_v6(addr.to_v6(), r.prefix).canonical() == net) return true;
      }
      continue;
    }
    // The leading dot keeps "myexample.com" from matching a rule for "example.com"; substr(1)
    // takes it off to compare the name itself.
    if (host.ends_with(r.domain) || (r.matchSelf && host == std::string_view(r.domain).substr(1)))
      return true;
  }
  return false;
}

std::optional<ProxyChoice> ProxySettings::choose(std::string_view scheme, std::string_view host,
                                                 std::string_view port) const {
  // Any scheme other than "https" falls to the HTTP proxy.
  const auto &proxy = scheme == "https" ? https_ : http_;
  if (!proxy || excluded(asciiLower(host), port)) return std::nullopt;
  return proxy;
}

} // namespace qnet
