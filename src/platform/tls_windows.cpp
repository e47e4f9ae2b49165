// TLS through SChannel (SSPI), over memory: InitializeSecurityContextW shakes hands and
// EncryptMessage/DecryptMessage carry the records. SChannel is told not to judge the peer's
// certificate; cert_check_windows judges it after the handshake.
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
#include <vector>

#include "platform/cert_check_windows.hpp"

namespace qnet {

namespace {

constexpr const char *kUnknownAuthority =
    "tls: failed to verify certificate: x509: certificate signed by unknown authority";
// A TLS record (with the most a cipher may add) and one piece given beside it.
constexpr std::size_t kInputRoom = std::size_t{18437} + kTlsInputPiece;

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

class SchannelSession final : public TlsSession {
public:
  SchannelSession(std::shared_ptr<Shared> shared, std::string host, bool address)
      : shared_(std::move(shared)), host_(std::move(host)), in_(kInputRoom) {
    if (!address) target_ = wideText(host_); // (an address is sent as no server name)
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
    if (n == 0) return 0; // (an empty vector may have no storage to copy from)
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
    // The peer's first bytes must begin a TLS record (a handshake or an alert, version 3.x):
    // anything else is told at once, in the words the Linux sessions use, rather than awaited as
    // the rest of a record that will never come.
    if (!done_ && haveCtx_ && inLen_ >= 2 && !peerSpoke_) {
      peerSpoke_ = true;
      const auto type = static_cast<unsigned char>(in_[0]);
      if ((type != 0x16 && type != 0x15) || in_[1] != 0x03)
        return fail("tls: wrong version number");
    }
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
    std::string fault = judgeCertificate(cert, host_, shared_->roots, shared_->exclusive);
    CertFreeCertificateContext(cert);
    return fault;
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
  bool peerSpoke_ = false; // the peer's first bytes were seen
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
