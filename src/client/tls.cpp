#include "client/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <map>

#include "base/text.hpp"
#include "client/conn.hpp"
#include "http/headers.hpp"
#include "platform/asio.hpp"
#include "platform/ssl_lib.hpp"

namespace qnet {

using asio::ip::tcp;
namespace {

// TLS over the socket through two memory buffers: OpenSSL encrypts into one and decrypts from
// the other, and the bytes move between them and the socket here, on the loop.
class Stream final : public TlsStream {
public:
  Stream(const SslLib &l, tcp::socket sock, SSL_CTX *ctx) : L(l), sock_(std::move(sock)) {
    init(ctx);
  }
  // TLS inside TLS: the records go through the stream below instead of the socket.
  Stream(const SslLib &l, std::unique_ptr<TlsStream> below, SSL_CTX *ctx)
      : L(l), sock_(below->socket().get_executor()), below_(std::move(below)) {
    init(ctx);
  }
  void init(SSL_CTX *ctx) {
    ssl = L.SSL_new(ctx);
    in_ = L.BIO_new(L.BIO_s_mem());
    out_ = L.BIO_new(L.BIO_s_mem());
    L.SSL_set_bio(ssl, in_, out_); // (owned by ssl from here)
    L.SSL_set_connect_state(ssl);
  }
  ~Stream() override { L.SSL_free(ssl); }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  tcp::socket &socket() override { return below_ ? below_->socket() : sock_; }

  [[nodiscard]] bool holdsUnread() const override {
    return L.SSL_pending(ssl) > 0 || L.BIO_ctrl(in_, BIO_CTRL_PENDING, 0, nullptr) > 0 ||
           (below_ && below_->holdsUnread());
  }

  // Sends what OpenSSL has written.
  asio::awaitable<error_code> flush() {
    while (L.BIO_ctrl(out_, BIO_CTRL_PENDING, 0, nullptr) > 0) {
      const int n = L.BIO_read(out_, buf_.data(), static_cast<int>(buf_.size()));
      if (n <= 0) break;
      const auto piece = asio::buffer(buf_.data(), static_cast<std::size_t>(n));
      if (below_) {
        const Moved sent = co_await below_->write({piece, asio::const_buffer()});
        if (sent.ec) co_return sent.ec;
        continue;
      }
      auto [ec, w] = co_await asio::async_write(sock_, piece, tuple);
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // Gives OpenSSL what the peer sent next.
  asio::awaitable<error_code> fill() {
    std::size_t n = 0;
    if (below_) {
      const Moved got = co_await below_->readSome(asio::buffer(buf_));
      if (got.ec) co_return got.ec;
      n = got.bytes;
    } else {
      auto [ec, got] = co_await sock_.async_read_some(asio::buffer(buf_), tuple);
      if (ec) co_return ec;
      n = got;
    }
    L.BIO_write(in_, buf_.data(), static_cast<int>(n));
    co_return error_code{};
  }

  asio::awaitable<Status> handshake(const std::string &host) {
    for (;;) {
      L.ERR_clear_error();
      const int r = L.SSL_do_handshake(ssl);
      const int err = r == 1 ? SSL_ERROR_NONE : L.SSL_get_error(ssl, r);
      const unsigned long detail = err == SSL_ERROR_SSL ? L.ERR_get_error() : 0;
      const error_code sent = co_await flush();
      if (sent) co_return fail("write: " + errorText(sent));
      if (r == 1) co_return Status();
      if (err == SSL_ERROR_WANT_READ) {
        const error_code got = co_await fill();
        if (got == asio::error::eof) co_return fail("EOF");
        if (got) co_return fail("read: " + errorText(got));
        continue;
      }
      if (auto v = verifyText(host); !v.empty())
        co_return fail("tls: failed to verify certificate: " + v);
      const char *reason = detail ? L.ERR_reason_error_string(detail) : nullptr;
      co_return fail(std::string("tls: ") + (reason ? reason : "handshake failure"));
    }
  }

  asio::awaitable<Moved> readSome(asio::mutable_buffer b) override {
    for (;;) {
      L.ERR_clear_error();
      const int n =
          L.SSL_read(ssl, b.data(), static_cast<int>(std::min<std::size_t>(b.size(), 1u << 30)));
      if (n > 0) co_return Moved{{}, static_cast<std::size_t>(n)};
      const int err = L.SSL_get_error(ssl, n);
      if (err == SSL_ERROR_ZERO_RETURN) co_return Moved{asio::error::eof, 0};
      if (err != SSL_ERROR_WANT_READ) co_return Moved{asio::error::connection_reset, 0};
      if (auto ec = co_await flush()) co_return Moved{ec, 0}; // (post-handshake messages)
      // An end without TLS's own closing message reads as the end too.
      if (auto ec = co_await fill()) co_return Moved{ec, 0};
    }
  }

  asio::awaitable<Moved> write(std::array<asio::const_buffer, 2> bufs) override {
    std::size_t total = 0;
    for (const auto &b : bufs) {
      // Into memory: it takes all of it at once (in pieces OpenSSL can count).
      for (std::size_t off = 0; off < b.size();) {
        const auto piece = std::min<std::size_t>(b.size() - off, 1u << 30);
        const int n =
            L.SSL_write(ssl, static_cast<const char *>(b.data()) + off, static_cast<int>(piece));
        if (n <= 0) co_return Moved{asio::error::broken_pipe, total};
        off += static_cast<std::size_t>(n);
        if (auto ec = co_await flush()) co_return Moved{ec, total};
        total += static_cast<std::size_t>(n);
      }
    }
    co_return Moved{{}, total};
  }

  // The names a certificate is valid for, for the mismatch text.
  std::string certNames(X509 *cert) {
    std::string out;
    auto *names = static_cast<GENERAL_NAMES *>(
        L.X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return out;
    const auto *stack = reinterpret_cast<const OPENSSL_STACK *>(names);
    for (int i = 0; i < L.OPENSSL_sk_num(stack); ++i) {
      const auto *n = static_cast<const GENERAL_NAME *>(L.OPENSSL_sk_value(stack, i));
      if (n->type != GEN_DNS) continue;
      if (!out.empty()) out += ", ";
      out.append(reinterpret_cast<const char *>(L.ASN1_STRING_get0_data(n->d.dNSName)),
                 static_cast<std::size_t>(L.ASN1_STRING_length(n->d.dNSName)));
    }
    L.GENERAL_NAMES_free(names);
    return out;
  }

  std::string verifyText(const std::string &host) {
    const long r = L.SSL_get_verify_result(ssl);
    switch (r) {
    case X509_V_OK: return {};
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "x509: cannot validate certificate for " + host +
             " because it doesn't contain any IP SANs";
    case X509_V_ERR_HOSTNAME_MISMATCH: {
      // (A certificate that failed its check is not kept as the peer's; the chain received is.)
      X509 *cert = L.SSL_get1_peer_certificate(ssl);
      std::string names;
      if (cert) {
        names = certNames(cert);
        L.X509_free(cert);
      } else if (const auto *chain =
                     reinterpret_cast<const OPENSSL_STACK *>(L.SSL_get_peer_cert_chain(ssl));
                 chain && L.OPENSSL_sk_num(chain) > 0) {
        names = certNames(static_cast<X509 *>(L.OPENSSL_sk_value(chain, 0)));
      }
      if (names.empty())
        return "x509: certificate is not valid for any names, but wanted to match " + host;
      return "x509: certificate is valid for " + names + ", not " + host;
    }
    default: return "x509: certificate signed by unknown authority";
    }
  }

  const SslLib &L;
  SSL *ssl = nullptr;

private:
  tcp::socket sock_;                 // unused (closed) with a stream below
  std::unique_ptr<TlsStream> below_; // an https proxy's TLS, for TLS to the target inside it
  BIO *in_ = nullptr;
  BIO *out_ = nullptr;
  std::array<char, std::size_t{16} * 1024> buf_{};
};

} // namespace

struct TlsContexts::Impl {
  ~Impl() {
    for (auto &[ca, ctx] : byCA)
      if (ctx) lib->SSL_CTX_free(ctx);
  }
  const SslLib *lib = nullptr;
  std::map<std::string, SSL_CTX *> byCA;
};

TlsContexts::TlsContexts() : impl_(std::make_unique<Impl>()) {}
TlsContexts::~TlsContexts() = default;

asio::awaitable<Status> TlsContexts::handshake(ClientConn &conn, const std::string &host,
                                               const std::string &caFile) {
  std::string why;
  if (!impl_->lib) impl_->lib = sslLib(&why);
  if (!impl_->lib) co_return fail("tls: " + why);
  const SslLib &L = *impl_->lib;
  auto &ctx = impl_->byCA[caFile];
  if (!ctx) {
    SSL_CTX *c = L.SSL_CTX_new(L.TLS_client_method());
    if (!c) co_return fail("tls: cannot make a TLS context");
    L.SSL_CTX_ctrl(c, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    const int loaded = caFile.empty() ? L.SSL_CTX_set_default_verify_paths(c)
                                      : L.SSL_CTX_load_verify_locations(c, caFile.c_str(), nullptr);
    if (loaded != 1) {
      L.SSL_CTX_free(c);
      co_return fail("tls: cannot load trusted roots" +
                     (caFile.empty() ? std::string() : " from " + caFile));
    }
    L.SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    ctx = c;
  }
  // The identity the certificate must prove; without it only the chain would be checked.
  if (host.empty())
    co_return fail(
        "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  std::unique_ptr<Stream> stream;
  if (conn.hasTls())
    stream = std::make_unique<Stream>(L, conn.takeTls(), ctx);
  else
    stream = std::make_unique<Stream>(L, std::move(conn.socket()), ctx);
  boost::system::error_code addrErr;
  const auto addr = asio::ip::make_address(host, addrErr);
  bool named = false;
  // (A zone-scoped address names no certificate identity.)
  if (host.find('%') == std::string::npos && host.find('\0') == std::string::npos) {
    if (addrErr) {
      named = L.SSL_ctrl(stream->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char *>(host.c_str())) == 1 &&
              L.SSL_set1_host(stream->ssl, host.c_str()) == 1;
    } else {
      named = L.X509_VERIFY_PARAM_set1_ip_asc(L.SSL_get0_param(stream->ssl),
                                              addr.to_string().c_str()) == 1;
    }
  }
  if (!named) {
    conn.useTls(std::move(stream)); // (the socket stays with the connection, to be closed)
    co_return fail("tls: cannot verify a certificate for " + quote(host));
  }
  auto *raw = stream.get();
  conn.useTls(std::move(stream));
  co_return co_await raw->handshake(host);
}

} // namespace qnet
