#include "platform/openssl_lib_linux.hpp"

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
#define QNET_BIND(name) bind(h, s.name, #name, e);
  QNET_SSL_FUNCTIONS(QNET_BIND)
#undef QNET_BIND
  l.ok = e.empty();
  return l; // the library stays loaded for the life of the process
}

} // namespace

const SslLib *sslLib(std::string *why) {
  static const Loaded loaded = load();
  if (!loaded.ok && why) *why = loaded.error;
  return loaded.ok ? &loaded.lib : nullptr;
}

} // namespace qnet
