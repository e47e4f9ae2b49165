// OpenSSL, loaded on the first https exchange rather than at start-up: linking it would cost
// every start about a millisecond of relocations and page faults (or the program's address
// randomisation, linked statically without PIE), while only the dev-mode renderer needs TLS.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace qnet {

// The functions used, each named once: the table's members and their loading both come from
// this list.
// clang-format off
#define QNET_SSL_FUNCTIONS(X) \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_load_verify_locations) X(SSL_CTX_set_verify) \
  X(SSL_new) X(SSL_free) X(SSL_set_bio) X(SSL_set_connect_state) X(SSL_do_handshake) X(SSL_read) \
  X(SSL_pending) X(SSL_write) X(SSL_get_error) X(SSL_ctrl) X(SSL_set1_host) X(SSL_get0_param) \
  X(SSL_get_verify_result) X(SSL_get1_peer_certificate) X(SSL_get_peer_cert_chain) \
  X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_free) X(X509_get_ext_d2i) X(OPENSSL_sk_num) \
  X(OPENSSL_sk_value) X(GENERAL_NAMES_free) X(ASN1_STRING_get0_data) X(ASN1_STRING_length) \
  X(BIO_new) X(BIO_s_mem) X(BIO_read) X(BIO_write) X(BIO_ctrl) \
  X(ERR_get_error) X(ERR_clear_error) X(ERR_reason_error_string)
// clang-format on

// The functions, bound by name; each member has the type of the function it names.
struct SslLib {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a declaration, not an expression
#define QNET_SSL_MEMBER(name) decltype(&::name) name;
  QNET_SSL_FUNCTIONS(QNET_SSL_MEMBER)
#undef QNET_SSL_MEMBER
};

// The library, loaded once (thread-safe); nullptr when it cannot be loaded, with the reason.
const SslLib *sslLib(std::string *why = nullptr);

} // namespace qnet
