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

} // namespace

bool dnsNameMatches(std::string_view pattern, std::string_view host) {
  if (host.empty() || pattern.empty()) return false;
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return sameText(pattern, host);
  // One star, in the first label, with at least two labels after it; an encoded international
  // label is not partly a wildcard; the rest of the name plain host characters.
  const auto firstDot = pattern.find('.');
  if (firstDot == std::string_view::npos || star > firstDot ||
      pattern.find('*', star + 1) != std::string_view::npos)
    return false;
  const std::string_view rest = pattern.substr(firstDot); // ".example.com"
  if (std::count(rest.begin(), rest.end(), '.') < 2 || rest.back() == '.' ||
      rest.find("..") != std::string_view::npos)
    return false;
  const std::string_view label = pattern.substr(0, firstDot);
  if (label.size() > 1 && sameText(label.substr(0, std::min<std::size_t>(4, label.size())), "xn--"))
    return false;
  if (!std::all_of(pattern.begin(), pattern.end(), [](char c) { return c == '*' || hostChar(c); }))
    return false;
  const std::string_view prefix = label.substr(0, star);
  const std::string_view suffix = label.substr(star + 1);
  const auto hostDot = host.find('.');
  if (hostDot == std::string_view::npos || !sameText(host.substr(hostDot), rest)) return false;
  const std::string_view hostLabel = host.substr(0, hostDot);
  // A star that is the whole label stands for at least one character; one that is part of a
  // label may stand for none, but not in an encoded international label.
  const bool whole = prefix.empty() && suffix.empty();
  if (hostLabel.size() < prefix.size() + suffix.size() + (whole ? 1 : 0)) return false;
  if (!whole && sameText(hostLabel.substr(0, std::min<std::size_t>(4, hostLabel.size())), "xn--"))
    return false;
  return sameText(hostLabel.substr(0, prefix.size()), prefix) &&
         sameText(hostLabel.substr(hostLabel.size() - suffix.size()), suffix);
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
