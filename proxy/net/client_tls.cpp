/*
 * Runs TLS client handshakes and turns their failures into readable text. A context is built once
 * per CA file and then shared by later connections. The handshake moves the connection's socket
 * into a new stream, stores that stream in the connection and checks the certificate against the
 * host; reads and writes then go through the stream.
 */
#include "proxy/net/client_tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/x509v3.h>

#include <map>

#include "proxy/net/client_conn.hpp"
#include "proxy/net/headers.hpp"

namespace qnet {

namespace ssl = asio::ssl;
using asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

class Stream final : public TlsStream {
public:
  Stream(tcp::socket sock, ssl::context &ctx) : s(std::move(sock), ctx) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer b, error_code &ec) override {
    auto [e, n] = co_await s.async_read_some(b, tuple);
    ec = e;
    co_return n;
  }
  asio::awaitable<std::size_t> write(std::array<asio::const_buffer, 2> bufs,
                                     error_code &ec) override {
    auto [e, n] = co_await asio::async_write(s, bufs, tuple);
    ec = e;
    co_return n;
  }
  tcp::socket &socket() override { return s.next_layer(); }
  ssl::stream<tcp::socket> s;
};

// The names a certificate is valid for, for the mismatch text.
std::string certNames(X509 *cert) {
  std::string out;
  // The decoded list belongs to this function and is freed below.
  auto *names =
      static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME *n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const auto *s = ASN1_STRING_get0_data(n->d.dNSName);
    if (!out.empty()) out += ", ";
    // An ASN.1 string carries its own length, so the copy goes by that and not by a terminating
    // zero.
    out.append(reinterpret_cast<const char *>(s),
               static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Gives an empty string when verification is not what failed, which lets the caller go on to other
// causes.
std::string verifyText(SSL *h, const std::string &host) {
  const long r = SSL_get_verify_result(h);
  switch (r) {
  case X509_V_OK: return {};
  case X509_V_ERR_CERT_HAS_EXPIRED:
  case X509_V_ERR_CERT_NOT_YET_VALID: return "x509: certificate has expired or is not yet valid";
  case X509_V_ERR_HOSTNAME_MISMATCH:
  case X509_V_ERR_IP_ADDRESS_MISMATCH: {
    // This call takes a reference of its own, hence the matching X509_free.
    X509 *cert = SSL_get1_peer_certificate(h);
    const std::string names = cert ? certNames(cert) : std::string();
    if (cert) X509_free(cert);
    if (r == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return "x509: cannot validate certificate for " + host +
             " because it doesn't contain any "
             "IP SANs";
    if (names.empty())
      return "x509: certificate is not valid for any names, but wanted to match " + host;
    return "x509: certificate is valid for " + names + ", not " + host;
  }
  default: return "x509: certificate signed by unknown authority";
  }
}

} // namespace

// The peer ended the connection without the TLS closing message.
bool tlsTruncated(const error_code &ec) { return ec == ssl::error::stream_truncated; }

struct TlsContexts::Impl {
  std::map<std::string, std::unique_ptr<ssl::context>> byCA;
};

TlsContexts::TlsContexts() : impl_(std::make_unique<Impl>()) {}
TlsContexts::~TlsContexts() = default;

asio::awaitable<std::optional<std::string>>
TlsContexts::handshake(ClientConn &conn, const std::string &host, const std::string &caFile) {
  // References into a std::map survive later insertions, so slot stays valid. If loading the roots
  // fails, it remains null and the next handshake for this file tries again.
  auto &slot = impl_->byCA[caFile];
  if (!slot) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    if (caFile.empty())
      ctx->set_default_verify_paths(ec);
    else
      ctx->load_verify_file(caFile, ec);
    if (ec) co_return "tls: failed to load trusted roots from " + caFile + ": " + errorText(ec);
    ctx->set_verify_mode(ssl::verify_peer);
    slot = std::move(ctx);
  }
  auto stream = std::make_unique<Stream>(std::move(conn.socket()), *slot);
  SSL *h = stream->s.native_handle();
  boost::system::error_code addrErr;
  // Parsing decides the kind of host: a name is sent as SNI and matched as a host name, while a
  // literal IP gets no SNI and is matched against the certificate's IP entries.
  const auto addr = asio::ip::make_address(host, addrErr);
  if (addrErr) {
    SSL_set_tlsext_host_name(h, host.c_str());
    SSL_set1_host(h, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), addr.to_string().c_str());
  }
  // Ownership passes to conn before the await, so closing conn during the handshake reaches the
  // live socket. The raw pointer and h are good only while conn keeps this stream.
  auto *raw = stream.get();
  conn.tls = std::move(stream);
  auto [ec] = co_await raw->s.async_handshake(ssl::stream_base::client, tuple);
  if (!ec) co_return std::nullopt;
  // The verification result comes first because the handshake's own error would not say what was
  // wrong with the certificate.
  if (auto v = verifyText(h, host); !v.empty()) co_return "tls: failed to verify certificate: " + v;
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return "EOF";
  co_return "remote error: tls: " + errorText(ec);
}

} // namespace qnet
