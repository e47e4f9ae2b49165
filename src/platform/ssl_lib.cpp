/*
 * Opens libssl at run time and fills a table of function pointers that callers use in place of
 * linked symbols. The first sslLib call does the loading; its outcome, good or bad, stays in a
 * static that later calls read. One missing function fails the whole table, so a caller gets
 * either a complete table or nullptr.
 */
#include "platform/ssl_lib.hpp"

#include <dlfcn.h>

namespace qnet {

namespace {

struct Loaded {
  SslLib lib{};
  std::string error;
  bool ok = false;
};

template <typename F> bool bind(void *h, F &fn, const char *name, std::string &error) {
  fn = reinterpret_cast<F>(dlsym(h, name));
  // Keeps only the first missing name; load() takes a still empty error as proof that all were
  // found.
  if (!fn && error.empty()) error = std::string("libssl lacks ") + name;
  return fn != nullptr;
}

Loaded load() {
  Loaded l;
  // (libcrypto comes with it; its symbols are found through the same handle.)
  void *h = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    l.error = std::string("cannot load libssl.so.3: ") + dlerror();
    return l;
  }
  auto &s = l.lib;
  auto &e = l.error;
// QNET_BIND(SSL_new) sets s.SSL_new from the symbol "SSL_new", so member and symbol must share one
// name.
#define QNET_BIND(name) bind(h, s.name, #name, e)
  QNET_BIND(TLS_client_method);
  QNET_BIND(SSL_CTX_new);
  QNET_BIND(SSL_CTX_free);
  QNET_BIND(SSL_CTX_ctrl);
  QNET_BIND(SSL_CTX_set_default_verify_paths);
  QNET_BIND(SSL_CTX_load_verify_locations);
  QNET_BIND(SSL_CTX_set_verify);
  QNET_BIND(SSL_new);
  QNET_BIND(SSL_free);
  QNET_BIND(SSL_set_bio);
  QNET_BIND(SSL_set_connect_state);
  QNET_BIND(SSL_do_handshake);
  QNET_BIND(SSL_read);
  QNET_BIND(SSL_pending);
  QNET_BIND(SSL_write);
  QNET_BIND(SSL_get_error);
  QNET_BIND(SSL_ctrl);
  QNET_BIND(SSL_set1_host);
  QNET_BIND(SSL_get0_param);
  QNET_BIND(SSL_get_verify_result);
  QNET_BIND(SSL_get1_peer_certificate);
  QNET_BIND(SSL_get_peer_cert_chain);
  QNET_BIND(X509_VERIFY_PARAM_set1_ip_asc);
  QNET_BIND(X509_free);
  QNET_BIND(X509_get_ext_d2i);
  QNET_BIND(OPENSSL_sk_num);
  QNET_BIND(OPENSSL_sk_value);
  QNET_BIND(GENERAL_NAMES_free);
  QNET_BIND(ASN1_STRING_get0_data);
  QNET_BIND(ASN1_STRING_length);
  QNET_BIND(BIO_new);
  QNET_BIND(BIO_s_mem);
  QNET_BIND(BIO_read);
  QNET_BIND(BIO_write);
  QNET_BIND(BIO_ctrl);
  QNET_BIND(ERR_get_error);
  QNET_BIND(ERR_clear_error);
  QNET_BIND(ERR_reason_error_string);
#undef QNET_BIND
  l.ok = e.empty();
  return l; // the library stays loaded for the life of the process
}

} // namespace

const SslLib *sslLib(std::string *why) {
  // A failure is kept too: a library installed later is not picked up until the process restarts.
  static const Loaded loaded = load();
  if (!loaded.ok && why) *why = loaded.error;
  return loaded.ok ? &loaded.lib : nullptr;
}

} // namespace qnet
