// TLS through OpenSSL (loaded on the first context), over two memory buffers: OpenSSL decrypts
// from one and encrypts into the other.
#include "platform/tls.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "platform/openssl_lib_linux.hpp"

namespace qnet {

namespace {

// Everything runs without a socket: give() fills in_, take() drains out_, and the OpenSSL calls in
// between move bytes from one to the other.
class OpenSslSession final : public TlsSession {
public:
  OpenSslSession(const SslLib &l, SSL_CTX *ctx, std::string host) : L(l), host_(std::move(host)) {
    ssl_ = L.SSL_new(ctx);
    // An empty memory BIO asks for a retry instead of reporting end of file, so running out of
    // input reaches handshake() and read() as SSL_ERROR_WANT_READ.
    in_ = L.BIO_new(L.BIO_s_mem());
    out_ = L.BIO_new(L.BIO_s_mem());
    L.SSL_set_bio(ssl_, in_, out_); // (owned by ssl_ from here)
    L.SSL_set_connect_state(ssl_);
  }
  ~OpenSslSession() override { L.SSL_free(ssl_); }
  OpenSslSession(const OpenSslSession &) = delete;
  OpenSslSession &operator=(const OpenSslSession &) = delete;
  OpenSslSession(OpenSslSession &&) = delete;
  OpenSslSession &operator=(OpenSslSession &&) = delete;

  // Names the identity to check (and the server, for a host name); false when it cannot be.
  bool name() {
    boost::system::error_code addrErr;
    const auto addr = boost::asio::ip::make_address(host_, addrErr);
    // (A zone-scoped address names no certificate identity.)
    if (host_.find('%') != std::string::npos || host_.find('\0') != std::string::npos) return false;
    // Both calls are needed: the first only tells the server which name is wanted, and the second
    // makes verification compare the certificate with it.
    if (addrErr)
      return L.SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char *>(host_.c_str())) == 1 &&
             L.SSL_set1_host(ssl_, host_.c_str()) == 1;
    return L.X509_VERIFY_PARAM_set1_ip_asc(L.SSL_get0_param(ssl_), addr.to_string().c_str()) == 1;
  }

  void give(const char *data, std::size_t size) override {
    L.BIO_write(in_, data, static_cast<int>(size));
  }

  std::size_t take(char *out, std::size_t room) override {
    if (L.BIO_ctrl(out_, BIO_CTRL_PENDING, 0, nullptr) <= 0) return 0;
    // The cap keeps the count within an int; a larger `room` just gets fewer bytes, and the
    // caller's next take() gets the rest.
    const int n = L.BIO_read(out_, out, static_cast<int>(std::min<std::size_t>(room, 1u << 30)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  Result<bool> handshake() override {
    // SSL_get_error also looks at this thread's error queue, so an error left there by another
    // session could turn a plain wait for input into a failure.
    L.ERR_clear_error();
    const int r = L.SSL_do_handshake(ssl_);
    if (r == 1) return true;
    const int err = L.SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) return false;
    // Taken before verifyText(), whose own OpenSSL calls may touch the same queue.
    const unsigned long detail = err == SSL_ERROR_SSL ? L.ERR_get_error() : 0;
    // The verify result stays X509_V_OK unless the certificate check failed, so a protocol error
    // yields an empty text here and is told with OpenSSL's reason below.
    if (auto v = verifyText(); !v.empty()) return fail("tls: failed to verify certificate: " + v);
    const char *reason = detail ? L.ERR_reason_error_string(detail) : nullptr;
    return fail(std::string("tls: ") + (reason ? reason : "handshake failure"));
  }

  TlsRead read(char *out, std::size_t room) override {
    L.ERR_clear_error();
    const int n = L.SSL_read(ssl_, out, static_cast<int>(std::min<std::size_t>(room, 1u << 30)));
    if (n > 0) return {TlsRead::Kind::data, static_cast<std::size_t>(n)};
    const int err = L.SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return {TlsRead::Kind::end, 0};
    if (err != SSL_ERROR_WANT_READ) return {TlsRead::Kind::broken, 0};
    // Records without application data, such as a TLS 1.3 session ticket, can be consumed on the
    // way here, so this result does not mean that nothing arrived.
    return {TlsRead::Kind::needInput, 0};
  }

  std::size_t write(const char *data, std::size_t size) override {
    // Into memory: it takes all of it at once (in pieces OpenSSL can count).
    const int n = L.SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  [[nodiscard]] bool holdsUnread() const override {
    // Both places count: after a 16384-byte record is read with a `room` of 4096, 12288 bytes wait
    // in SSL_pending while in_ may be empty. A caller that waited on the socket then could stall.
    return L.SSL_pending(ssl_) > 0 || L.BIO_ctrl(in_, BIO_CTRL_PENDING, 0, nullptr) > 0;
  }

private:
  // The names a certificate is valid for, for the mismatch text.
  std::string certNames(X509 *cert) {
    std::string out;
    // This decodes a new structure that must be freed below; it is null when the certificate has
    // no such extension.
    auto *names = static_cast<GENERAL_NAMES *>(
        L.X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return out;
    const auto *stack = reinterpret_cast<const OPENSSL_STACK *>(names);
    for (int i = 0; i < L.OPENSSL_sk_num(stack); ++i) {
      const auto *n = static_cast<const GENERAL_NAME *>(L.OPENSSL_sk_value(stack, i));
      // The type says which member of the union `d` is valid, so dNSName may be read only after
      // this test.
      if (n->type != GEN_DNS) continue;
      if (!out.empty()) out += ", ";
      out.append(reinterpret_cast<const char *>(L.ASN1_STRING_get0_data(n->d.dNSName)),
                 static_cast<std::size_t>(L.ASN1_STRING_length(n->d.dNSName)));
    }
    L.GENERAL_NAMES_free(names);
    return out;
  }

  std::string verifyText() {
    const long r = L.SSL_get_verify_result(ssl_);
    switch (r) {
    case X509_V_OK: return {};
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "x509: cannot validate certificate for " + host_ +
             " because it doesn't contain any IP SANs";
    case X509_V_ERR_HOSTNAME_MISMATCH: {
      // (A certificate that failed its check is not kept as the peer's; the chain received is.)
      X509 *cert = L.SSL_get1_peer_certificate(ssl_);
      std::string names;
      // This certificate comes with a reference of our own to release, whereas the chain in the
      // other branch still belongs to ssl_, so its first entry, the peer's own certificate, is not
      // freed.
      if (cert) {
        names = certNames(cert);
        L.X509_free(cert);
      } else if (const auto *chain =
                     reinterpret_cast<const OPENSSL_STACK *>(L.SSL_get_peer_cert_chain(ssl_));
                 chain && L.OPENSSL_sk_num(chain) > 0) {
        names = certNames(static_cast<X509 *>(L.OPENSSL_sk_value(chain, 0)));
      }
      if (names.empty())
        return "x509: certificate is not valid for any names, but wanted to match " + host_;
      return "x509: certificate is valid for " + names + ", not " + host_;
    }
    // Any verify code not listed above ends up with this wording too.
    default: return "x509: certificate signed by unknown authority";
    }
  }

  const SslLib &L;
  std::string host_;
  SSL *ssl_ = nullptr;
  BIO *in_ = nullptr;
  BIO *out_ = nullptr;
};

class OpenSslContext final : public TlsContext {
public:
  // Takes over the caller's reference to `ctx`, which the destructor releases.
  OpenSslContext(const SslLib &l, SSL_CTX *ctx) : L(l), ctx_(ctx) {}
  // (Each session holds its own reference to the context.)
  ~OpenSslContext() override { L.SSL_CTX_free(ctx_); }
  OpenSslContext(const OpenSslContext &) = delete;
  OpenSslContext &operator=(const OpenSslContext &) = delete;
  OpenSslContext(OpenSslContext &&) = delete;
  OpenSslContext &operator=(OpenSslContext &&) = delete;

  std::unique_ptr<TlsSession> session(const std::string &host) override {
    auto s = std::make_unique<OpenSslSession>(L, ctx_, host);
    // The identity must be set before the first handshake step, since the check happens during it;
    // on failure `s` frees the unused session.
    if (!s->name()) return nullptr;
    return s;
  }

private:
  const SslLib &L;
  SSL_CTX *ctx_;
};

} // namespace

Result<std::unique_ptr<TlsContext>> makeTlsContext(const std::string &caFile) {
  std::string why;
  const SslLib *lib = sslLib(&why);
  if (!lib) return fail("tls: " + why);
  const SslLib &L = *lib;
  SSL_CTX *c = L.SSL_CTX_new(L.TLS_client_method());
  if (!c) return fail("tls: cannot make a TLS context");
  L.SSL_CTX_ctrl(c, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // (The default paths honour SSL_CERT_FILE and SSL_CERT_DIR.)
  const int loaded = caFile.empty() ? L.SSL_CTX_set_default_verify_paths(c)
                                    : L.SSL_CTX_load_verify_locations(c, caFile.c_str(), nullptr);
  if (loaded != 1) {
    // Nothing owns `c` until OpenSslContext is built, so this early return has to free it by hand.
    L.SSL_CTX_free(c);
    return fail("tls: cannot load trusted roots" +
                (caFile.empty() ? std::string() : " from " + caFile));
  }
  // A client does not enforce verification by default. This makes SSL_do_handshake fail on a bad
  // certificate, which is why handshake() can take a result of 1 as verified. It must come before
  // any session is made, because SSL_new copies the setting.
  L.SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  return std::unique_ptr<TlsContext>(std::make_unique<OpenSslContext>(L, c));
}

} // namespace qnet
