// TLS through SChannel (SSPI), over memory: InitializeSecurityContextW shakes hands and
// EncryptMessage/DecryptMessage carry the records. SChannel is told not to judge the peer's
// certificate; it is judged here after the handshake, against the Windows certificate store plus
// the roots of our own PEM files, with the names checked as the Linux sessions check them.
#include "platform/tls.hpp"

#include <boost/asio/ip/address.hpp>

#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS // (SCH_CREDENTIALS)
#include <windows.h>

#include <subauth.h>

#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/tls_names.hpp"

namespace qnet {

namespace {

constexpr const char *kUnknownAuthority =
    "tls: failed to verify certificate: x509: certificate signed by unknown authority";
// A TLS record (with the most a cipher may add) and one piece given beside it.
constexpr std::size_t kInputRoom = std::size_t{18437} + kTlsInputPiece;
// What the SSL chain policy is told to leave to us (its documented values, from the Internet
// headers this file has no other use for).
constexpr DWORD kIgnoreUnknownCA = 0x00000100;
constexpr DWORD kIgnoreNames = 0x00001000;
constexpr DWORD kIgnoreDates = 0x00002000;
// A PEM file of roots larger than this is not read (the system's bundles are a few hundred KiB).
constexpr std::size_t kMostPemBytes = std::size_t{16} << 20;

std::wstring wide(const std::string &s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t *w) {
  if (!w || !*w) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.pop_back(); // (the terminating NUL)
  return s;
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

// What every session of a context shares: the credentials and our own roots.
struct Shared {
  CredHandle cred{};
  bool haveCred = false;
  HCERTSTORE roots = nullptr; // our roots (a memory store), beside the system's or alone
  bool exclusive = false;     // only our roots are trusted
  Shared() = default;
  ~Shared() {
    if (haveCred) FreeCredentialsHandle(&cred);
    if (roots) CertCloseStore(roots, 0);
  }
  Shared(const Shared &) = delete;
  Shared &operator=(const Shared &) = delete;
  Shared(Shared &&) = delete;
  Shared &operator=(Shared &&) = delete;
};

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

class SchannelSession final : public TlsSession {
public:
  SchannelSession(std::shared_ptr<Shared> shared, std::string host, bool address)
      : shared_(std::move(shared)), host_(std::move(host)), in_(kInputRoom) {
    if (!address) target_ = wide(host_); // (an address is sent as no server name)
  }
  ~SchannelSession() override {
    if (haveCtx_) DeleteSecurityContext(&ctx_);
  }
  SchannelSession(const SchannelSession &) = delete;
  SchannelSession &operator=(const SchannelSession &) = delete;
  SchannelSession(SchannelSession &&) = delete;
  SchannelSession &operator=(SchannelSession &&) = delete;

  void give(const char *data, std::size_t size) override {
    compact();
    if (size > in_.size() - inLen_) {
      overflow_ = true; // more than a record can explain: the peer is not speaking TLS
      return;
    }
    std::memcpy(in_.data() + inLen_, data, size);
    inLen_ += size;
  }

  std::size_t take(char *out, std::size_t room) override {
    const std::size_t n = std::min(room, out_.size() - outPos_);
    std::memcpy(out, out_.data() + outPos_, n);
    outPos_ += n;
    if (outPos_ == out_.size()) {
      out_.clear();
      outPos_ = 0;
    }
    return n;
  }

  Result<bool> handshake() override {
    auto step = shake();
    if (!step || !*step) return step;
    if (auto v = verify(); !v.empty()) return fail(v);
    return true;
  }

  TlsRead read(char *out, std::size_t room) override {
    for (;;) {
      if (plainPos_ < plainEnd_) {
        const std::size_t n = std::min(room, plainEnd_ - plainPos_);
        std::memcpy(out, in_.data() + plainPos_, n);
        plainPos_ += n;
        return {TlsRead::Kind::data, n};
      }
      if (ended_) return {TlsRead::Kind::end, 0};
      if (broken_ || overflow_) return {TlsRead::Kind::broken, 0};
      compact();
      if (renegotiating_) {
        // The peer's handshake messages after the first (a new ticket, new keys, or a new
        // handshake): SChannel answers them, and a new certificate is judged again.
        auto step = shake();
        if (!step) {
          broken_ = true;
          continue;
        }
        if (!*step) return {TlsRead::Kind::needInput, 0};
        renegotiating_ = false;
        // (TLS 1.3 keeps its certificate: only a TLS 1.2 handshake anew may bring another.)
        SecPkgContext_ConnectionInfo info{};
        const bool tls13 =
            QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK &&
            (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0;
        if (!tls13 && !verify().empty()) broken_ = true;
        continue;
      }
      if (inLen_ == 0) return {TlsRead::Kind::needInput, 0};
      std::array<SecBuffer, 4> b{};
      b[0] = {static_cast<unsigned long>(inLen_), SECBUFFER_DATA, in_.data()};
      for (std::size_t i = 1; i < b.size(); ++i)
        b[i] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc desc{SECBUFFER_VERSION, static_cast<unsigned long>(b.size()), b.data()};
      constexpr unsigned char kAlertRecord = 21;
      const bool alert = static_cast<unsigned char>(in_[0]) == kAlertRecord;
      const SECURITY_STATUS st = DecryptMessage(&ctx_, &desc, 0, nullptr);
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (inLen_ < in_.size()) return {TlsRead::Kind::needInput, 0};
        broken_ = true;
        continue;
      }
      if (st == SEC_I_CONTEXT_EXPIRED) { // the peer's closing message
        ended_ = true;
        continue;
      }
      if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) {
        broken_ = true;
        continue;
      }
      rawPos_ = inLen_;
      for (std::size_t i = 1; i < b.size(); ++i) {
        if (b[i].BufferType == SECBUFFER_DATA && b[i].cbBuffer > 0) {
          plainPos_ = static_cast<std::size_t>(static_cast<char *>(b[i].pvBuffer) - in_.data());
          plainEnd_ = plainPos_ + b[i].cbBuffer;
        } else if (b[i].BufferType == SECBUFFER_EXTRA) {
          rawPos_ = inLen_ - std::min<std::size_t>(b[i].cbBuffer, inLen_);
        }
      }
      // A TLS 1.2 alert that leaves nothing and nothing after it: the closing message, as Wine's
      // SChannel reports it.
      if (alert && st == SEC_E_OK && plainPos_ == plainEnd_ && rawPos_ == inLen_) ended_ = true;
      if (plainEnd_ > inLen_ || plainPos_ > plainEnd_) { // (never: decrypted in place)
        broken_ = true;
        plainPos_ = plainEnd_ = 0;
      }
      if (st == SEC_I_RENEGOTIATE) renegotiating_ = true;
    }
  }

  std::size_t write(const char *data, std::size_t size) override {
    if (!done_ || broken_ || size == 0) return 0;
    // One record at a time: the caller sends it before handing over more.
    const std::size_t n = std::min<std::size_t>(size, sizes_.cbMaximumMessage);
    const std::size_t at = out_.size();
    out_.resize(at + sizes_.cbHeader + n + sizes_.cbTrailer);
    char *p = out_.data() + at;
    std::memcpy(p + sizes_.cbHeader, data, n);
    std::array<SecBuffer, 4> b{};
    b[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, p};
    b[1] = {static_cast<unsigned long>(n), SECBUFFER_DATA, p + sizes_.cbHeader};
    b[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, p + sizes_.cbHeader + n};
    b[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc desc{SECBUFFER_VERSION, static_cast<unsigned long>(b.size()), b.data()};
    if (EncryptMessage(&ctx_, 0, &desc, 0) != SEC_E_OK) {
      out_.resize(at);
      broken_ = true;
      return 0;
    }
    out_.resize(at + b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
    return n;
  }

  [[nodiscard]] bool holdsUnread() const override {
    return plainPos_ < plainEnd_ || inLen_ > rawPos_;
  }

private:
  // Drops what was read: the bytes not yet decrypted move to the front.
  void compact() {
    if (plainPos_ < plainEnd_) return;
    plainPos_ = plainEnd_ = 0;
    if (rawPos_ == 0) return;
    std::memmove(in_.data(), in_.data() + rawPos_, inLen_ - rawPos_);
    inLen_ -= rawPos_;
    rawPos_ = 0;
  }

  // Keeps a token SChannel wrote for the peer.
  void keep(SecBuffer &b) {
    if (!b.pvBuffer) return;
    if (b.cbBuffer > 0) {
      const auto *p = static_cast<const char *>(b.pvBuffer);
      out_.insert(out_.end(), p, p + b.cbBuffer);
    }
    FreeContextBuffer(b.pvBuffer);
    b.pvBuffer = nullptr;
  }

  // Handshake steps on what has arrived: true once done, false when more must arrive.
  Result<bool> shake() {
    if (overflow_) return fail("tls: oversized record received");
    constexpr ULONG kFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                             ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                             ISC_REQ_EXTENDED_ERROR | ISC_REQ_MANUAL_CRED_VALIDATION |
                             ISC_REQ_USE_SUPPLIED_CREDS;
    // (A peer that keeps asking for a certificate we do not have is not answered forever.)
    for (int pass = 0; pass < 8; ++pass) {
      const bool first = !haveCtx_;
      // (After the first handshake SChannel may have all it needs already: asked once as is.)
      if (!first && inLen_ == 0 && (pass > 0 || !renegotiating_)) return false;
      std::array<SecBuffer, 2> in{};
      in[0] = {static_cast<unsigned long>(inLen_), SECBUFFER_TOKEN, in_.data()};
      in[1] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc inDesc{SECBUFFER_VERSION, static_cast<unsigned long>(in.size()), in.data()};
      std::array<SecBuffer, 3> out{};
      out[0] = {0, SECBUFFER_TOKEN, nullptr};
      out[1] = {0, SECBUFFER_ALERT, nullptr};
      out[2] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, static_cast<unsigned long>(out.size()), out.data()};
      ULONG attrs = 0;
      const SECURITY_STATUS st = InitializeSecurityContextW(
          &shared_->cred, first ? nullptr : &ctx_, target_.empty() ? nullptr : target_.data(),
          kFlags, 0, 0, first ? nullptr : &inDesc, 0, first ? &ctx_ : nullptr, &outDesc, &attrs,
          nullptr);
      if (first && (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED)) haveCtx_ = true;
      keep(out[0]); // (with a failure, the alert that tells the peer why)
      keep(out[1]);
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (inLen_ == in_.size()) return fail("tls: oversized record received");
        return false;
      }
      if (st == SEC_I_INCOMPLETE_CREDENTIALS) continue; // (on without a certificate of ours)
      if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) return fail("tls: handshake failure");
      if (!first) {
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer < inLen_) {
          std::memmove(in_.data(), in_.data() + (inLen_ - in[1].cbBuffer), in[1].cbBuffer);
          inLen_ = in[1].cbBuffer;
        } else {
          inLen_ = 0;
        }
      }
      if (st == SEC_E_OK) {
        if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK ||
            sizes_.cbMaximumMessage == 0)
          return fail("tls: handshake failure");
        done_ = true;
        return true;
      }
      if (inLen_ == 0) return false;
    }
    return fail("tls: handshake failure");
  }

  // Judges the peer's certificate: empty when it is good for the host, else why not.
  std::string verify() {
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert)
      return kUnknownAuthority;
    std::string fault = judge(cert);
    CertFreeCertificateContext(cert);
    return fault;
  }

  std::string judge(PCCERT_CONTEXT cert) {
    // The chain is built with what the peer sent and our roots beside the system's stores.
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (!extra) return kUnknownAuthority;
    if (cert->hCertStore) CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
    if (shared_->roots) CertAddStoreToCollection(extra, shared_->roots, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built =
        CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain);
    CertCloseStore(extra, 0);
    if (!built || !chain) return kUnknownAuthority;
    std::string fault = judgeChain(chain, cert);
    CertFreeCertificateChain(chain);
    return fault;
  }

  std::string judgeChain(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT cert) {
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return kUnknownAuthority;
    const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    bool ours = false;
    if (shared_->roots) {
      if (PCCERT_CONTEXT found = CertFindCertificateInStore(shared_->roots, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, root, nullptr)) {
        ours = true;
        CertFreeCertificateContext(found);
      }
    }
    if (shared_->exclusive && !ours) return kUnknownAuthority;
    // The chain's own faults are judged here too: not every chain policy counts a chain that
    // ends short of any root (Wine's does not).
    DWORD faults = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                   CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_NOT_VALID_FOR_USAGE |
                   CERT_TRUST_IS_REVOKED | CERT_TRUST_INVALID_EXTENSION |
                   CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    if (!ours) faults |= CERT_TRUST_IS_UNTRUSTED_ROOT;
    if ((chain->TrustStatus.dwErrorStatus & faults) != 0) return kUnknownAuthority;
    // The chain itself (signatures, usage, an authority the system or we trust); names and
    // dates are judged below, in the order the Linux sessions meet them.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = kIgnoreNames | kIgnoreDates | (ours ? kIgnoreUnknownCA : 0);
    std::wstring name = wide(host_);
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
    if (auto f = certNameFault(namesOf(cert), host_); !f.empty())
      return "tls: failed to verify certificate: " + f;
    if ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) != 0 ||
        CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0)
      return "tls: failed to verify certificate: x509: certificate has expired or is not yet "
             "valid";
    return {};
  }

  std::shared_ptr<Shared> shared_;
  std::string host_;
  std::wstring target_;
  CtxtHandle ctx_{};
  bool haveCtx_ = false;
  bool done_ = false;
  bool renegotiating_ = false;
  bool ended_ = false;
  bool broken_ = false;
  bool overflow_ = false;
  SecPkgContext_StreamSizes sizes_{};
  // Received: [0, inLen_); of it, plaintext decrypted in place [plainPos_, plainEnd_) and the
  // bytes not yet decrypted from rawPos_ on.
  std::vector<char> in_;
  std::size_t inLen_ = 0;
  std::size_t rawPos_ = 0;
  std::size_t plainPos_ = 0;
  std::size_t plainEnd_ = 0;
  std::vector<char> out_; // to send: [outPos_, size())
  std::size_t outPos_ = 0;
};

class SchannelContext final : public TlsContext {
public:
  explicit SchannelContext(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::unique_ptr<TlsSession> session(const std::string &host) override {
    // (A zone-scoped address names no certificate identity.)
    if (host.find('%') != std::string::npos || host.find('\0') != std::string::npos) return nullptr;
    boost::system::error_code notAddress;
    boost::asio::ip::make_address(host, notAddress);
    return std::make_unique<SchannelSession>(shared_, host, !notAddress);
  }

private:
  std::shared_ptr<Shared> shared_;
};

// TLS 1.2 and later; SCH_CREDENTIALS where the system knows it (TLS 1.3 needs it), else the
// older SCHANNEL_CRED with TLS 1.2.
bool acquire(CredHandle &cred) {
  constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  auto *package = const_cast<LPWSTR>(UNISP_NAME_W);
  TLS_PARAMETERS tls{};
  tls.grbitDisabledProtocols =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS current{};
  current.dwVersion = SCH_CREDENTIALS_VERSION;
  current.dwFlags = kFlags;
  current.cTlsParameters = 1;
  current.pTlsParameters = &tls;
  if (AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &current, nullptr,
                                nullptr, &cred, nullptr) == SEC_E_OK)
    return true;
  SCHANNEL_CRED older{};
  older.dwVersion = SCHANNEL_CRED_VERSION;
  older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  older.dwFlags = kFlags;
  return AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr,
                                   nullptr, &cred, nullptr) == SEC_E_OK;
}

} // namespace

Result<std::unique_ptr<TlsContext>> makeTlsContext(const std::string &caFile) {
  auto shared = std::make_shared<Shared>();
  shared->roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!shared->roots) return fail("tls: cannot make a TLS context");
  if (!caFile.empty()) {
    if (addPemFile(shared->roots, caFile) == 0)
      return fail("tls: cannot load trusted roots from " + caFile);
    shared->exclusive = true;
  } else if (const char *file = std::getenv("SSL_CERT_FILE"); file && *file) {
    addPemFile(shared->roots, file); // (as on Linux, a file that cannot be read adds nothing)
  }
  if (!acquire(shared->cred)) return fail("tls: cannot make a TLS context");
  shared->haveCred = true;
  return std::unique_ptr<TlsContext>(std::make_unique<SchannelContext>(std::move(shared)));
}

} // namespace qnet
