#include "platform/tls_names.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace qnet {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// Where the one star of a wildcard pattern is, or npos when the pattern is no valid wildcard (and
// is then compared as plain text): the star at the start or the end of the first label, which is
// no encoded international label, with at least two labels after it, every label of letters,
// digits and inner hyphens.
std::size_t validStar(std::string_view p) {
  std::size_t star = std::string_view::npos;
  bool labelStart = true;
  bool hyphenLast = false;
  bool idna = false;
  int dots = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '*') {
      const bool atEnd = i + 1 == p.size() || p[i + 1] == '.';
      if (star != std::string_view::npos || idna || dots > 0 || (!labelStart && !atEnd))
        return std::string_view::npos;
      star = i;
      labelStart = false; // (a hyphen just before it still ends the label badly)
    } else if (c == '.') {
      if (labelStart || hyphenLast) return std::string_view::npos;
      labelStart = true;
      idna = false;
      ++dots;
    } else if (c == '-') {
      if (labelStart) return std::string_view::npos;
      hyphenLast = true;
    } else if (hostChar(c)) {
      if (labelStart && sameText(p.substr(i, 4), "xn--")) idna = true;
      labelStart = false;
      hyphenLast = false;
    } else {
      return std::string_view::npos;
    }
  }
  if (labelStart || hyphenLast || dots < 2) return std::string_view::npos;
  return star;
}

bool letterDigitHyphen(char c) { return c != '.' && hostChar(c); }

} // namespace

bool dnsNameMatches(std::string_view pattern, std::string_view host) {
  if (host.empty() || pattern.empty()) return false;
  // (A host that begins with a dot is never matched by a wildcard.)
  const auto star =
      host.size() > 1 && host.front() == '.' ? std::string_view::npos : validStar(pattern);
  if (star == std::string_view::npos) return sameText(pattern, host);
  const std::string_view prefix = pattern.substr(0, star);
  const std::string_view suffix = pattern.substr(star + 1);
  if (host.size() < prefix.size() + suffix.size()) return false;
  if (!sameText(host.substr(0, prefix.size()), prefix) ||
      !sameText(host.substr(host.size() - suffix.size()), suffix))
    return false;
  const std::string_view stood =
      host.substr(prefix.size(), host.size() - prefix.size() - suffix.size());
  // A star that is the whole label stands for at least one character; one that is part of a
  // label may stand for none, but not in an encoded international label.
  const bool whole = prefix.empty() && suffix.front() == '.';
  if (whole && stood.empty()) return false;
  if (!whole && sameText(host.substr(0, std::min<std::size_t>(4, host.size())), "xn--"))
    return false;
  // (A literal star in the host is matched by the star; anything else only within one label.)
  if (stood == "*") return true;
  return std::all_of(stood.begin(), stood.end(), letterDigitHyphen);
}

std::string certNameFault(const CertNames &names, const std::string &host) {
  boost::system::error_code notAddress;
  const auto addr = boost::asio::ip::make_address(host, notAddress);
  if (!notAddress) {
    std::string raw;
    if (addr.is_v4()) {
      const auto b = addr.to_v4().to_bytes();
      raw.assign(b.begin(), b.end());
    } else {
      const auto b = addr.to_v6().to_bytes();
      raw.assign(b.begin(), b.end());
    }
    if (std::find(names.ips.begin(), names.ips.end(), raw) != names.ips.end()) return {};
    return "x509: cannot validate certificate for " + host +
           " because it doesn't contain any IP SANs";
  }
  const auto matches = [&](const std::string &n) { return dnsNameMatches(n, host); };
  // (The common name stands in only for a certificate that has no DNS name.)
  const auto &candidates = names.dns.empty() ? names.commonNames : names.dns;
  if (std::any_of(candidates.begin(), candidates.end(), matches)) return {};
  if (names.dns.empty())
    return "x509: certificate is not valid for any names, but wanted to match " + host;
  std::string list;
  for (const auto &n : names.dns) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  return "x509: certificate is valid for " + list + ", not " + host;
}

} // namespace qnet
