#include "platform/cert_check_windows.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/tls_names.hpp"

namespace qnet {

namespace {

constexpr const char *kUnknownAuthority =
    "tls: failed to verify certificate: x509: certificate signed by unknown authority";
// What the SSL chain policy is told to leave to us (its documented values, from the Internet
// headers this file has no other use for).
constexpr DWORD kIgnoreUnknownCA = 0x00000100;
constexpr DWORD kIgnoreNames = 0x00001000;
constexpr DWORD kIgnoreDates = 0x00002000;
// A PEM file of roots larger than this is not read (the system's bundles are a few hundred KiB).
constexpr std::size_t kMostPemBytes = std::size_t{16} << 20;

std::string narrow(const wchar_t *w) {
  if (!w || !*w) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.pop_back(); // (the terminating NUL)
  return s;
}

// The names a certificate is valid for: DNS names and addresses of its alternative names, and
// its common name.
CertNames namesOf(PCCERT_CONTEXT cert) {
  CertNames names;
  const CERT_INFO *info = cert->pCertInfo;
  if (const CERT_EXTENSION *ext =
          CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension)) {
    CERT_ALT_NAME_INFO *alt = nullptr;
    DWORD size = 0;
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                            ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &alt, &size) &&
        alt) {
      for (DWORD i = 0; i < alt->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY &e = alt->rgAltEntry[i];
        if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME)
          names.dns.push_back(narrow(e.pwszDNSName));
        else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS)
          names.ips.emplace_back(reinterpret_cast<const char *>(e.IPAddress.pbData),
                                 e.IPAddress.cbData);
      }
      LocalFree(alt);
    }
  }
  std::wstring cn(256, L'\0');
  const DWORD n =
      CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char *>(szOID_COMMON_NAME),
                         cn.data(), static_cast<DWORD>(cn.size()));
  if (n > 1) names.commonNames.push_back(narrow(cn.c_str()));
  return names;
}

std::string judgeChain(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT cert, const std::string &host,
                       HCERTSTORE roots, bool exclusive) {
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return kUnknownAuthority;
  const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
  PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  // Ours only when it is byte for byte one of our roots: finding "the same" certificate matches
  // on issuer and serial number alone (in Wine at least), which a peer's own self-signed
  // certificate can copy.
  bool ours = false;
  PCCERT_CONTEXT c = nullptr;
  while (roots && !ours && (c = CertEnumCertificatesInStore(roots, c)) != nullptr)
    ours = c->cbCertEncoded == root->cbCertEncoded &&
           std::memcmp(c->pbCertEncoded, root->pbCertEncoded, root->cbCertEncoded) == 0;
  if (c) CertFreeCertificateContext(c); // (the enumeration freed all before it)
  if (exclusive && !ours) return kUnknownAuthority;
  // The chain's own faults are judged here too: not every chain policy counts a chain that
  // ends short of any root (Wine's does not).
  DWORD faults = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                 CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_REVOKED |
                 CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
  if (!ours) faults |= CERT_TRUST_IS_UNTRUSTED_ROOT;
  if ((chain->TrustStatus.dwErrorStatus & faults) != 0) return kUnknownAuthority;
  // The chain itself (signatures, usage, an authority the system or we trust); names and
  // dates are judged below, in the order the Linux sessions meet them.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = kIgnoreNames | kIgnoreDates | (ours ? kIgnoreUnknownCA : 0);
  std::wstring name = wideText(host);
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS |
                   CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS |
                   (ours ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) ||
      status.dwError != 0)
    return kUnknownAuthority;
  if (auto f = certNameFault(namesOf(cert), host); !f.empty())
    return "tls: failed to verify certificate: " + f;
  if ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) != 0 ||
      CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0)
    return "tls: failed to verify certificate: x509: certificate has expired or is not yet "
           "valid";
  return {};
}

} // namespace

std::wstring wideText(const std::string &s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Adds the certificates of a PEM file to `store`; how many were added.
std::size_t addPemFile(HCERTSTORE store, const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return 0;
  std::string text;
  std::vector<char> piece(std::size_t{64} * 1024);
  while (f && text.size() < kMostPemBytes) {
    f.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    text.append(piece.data(), static_cast<std::size_t>(f.gcount()));
  }
  if (text.size() >= kMostPemBytes) return 0;
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t added = 0;
  for (std::size_t at = 0;;) {
    const auto b = text.find(kBegin, at);
    if (b == std::string::npos) break;
    const auto e = text.find(kEnd, b);
    if (e == std::string::npos) break;
    at = e + kEnd.size();
    const char *block = text.data() + b;
    const auto blockSize = static_cast<DWORD>(at - b);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block, blockSize, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block, blockSize, CRYPT_STRING_BASE64HEADER, der.data(), &size,
                              nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_USE_EXISTING, nullptr))
      ++added;
  }
  return added;
}

std::string judgeCertificate(PCCERT_CONTEXT cert, const std::string &host, HCERTSTORE roots,
                             bool exclusive) {
  // The chain is built with what the peer sent and our roots beside the system's stores.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (!extra) return kUnknownAuthority;
  if (cert->hCertStore) CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
  if (roots) CertAddStoreToCollection(extra, roots, 0, 0);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  auto serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const BOOL built =
      CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain);
  CertCloseStore(extra, 0);
  if (!built || !chain) return kUnknownAuthority;
  std::string fault = judgeChain(chain, cert, host, roots, exclusive);
  CertFreeCertificateChain(chain);
  return fault;
}

} // namespace qnet
