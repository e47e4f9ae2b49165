// Whether a certificate's names cover the host a TLS session was made for, by the rules the
// Linux sessions follow through OpenSSL (DNS names with a wildcard in the first label, the common
// name only when there is no DNS name, an address only against IP addresses), and the words a
// mismatch is told in. Portable: a platform whose TLS library does not check names uses it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qnet {

struct CertNames {
  std::vector<std::string> dns;         // the DNS names of the subject alternative names
  std::vector<std::string> ips;         // their IP addresses, raw (4 or 16 bytes)
  std::vector<std::string> commonNames; // the subject's common names
};

// Empty when `names` cover `host`; else the fault ("x509: certificate is valid for A, B, not H").
std::string certNameFault(const CertNames &names, const std::string &host);

// Whether a DNS name from a certificate (perhaps "*.example.com") matches a host name.
bool dnsNameMatches(std::string_view pattern, std::string_view host);

} // namespace qnet
