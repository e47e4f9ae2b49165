/*
 * Loads libcurl at run time and fills a table of function pointers, so callers need no link to it.
 * The first curlLib call does the loading and later calls return the same table.
 */
#include "proxy/net/curl_lib.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace qnet {

namespace {

// F is deduced from the table field, and the cast is unchecked: the name passed must belong to
// that field's signature.
template <typename F> void bind(void *lib, F &fn, const char *name) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn) throw std::runtime_error(std::string("libcurl lacks ") + name);
}

CurlLib load() {
  // RTLD_LOCAL keeps libcurl's symbols from resolving references in libraries loaded later.
  void *lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) throw std::runtime_error(std::string("cannot load libcurl: ") + dlerror());
  CurlLib c{};
  bind(lib, c.global_init, "curl_global_init");
  bind(lib, c.multi_init, "curl_multi_init");
  bind(lib, c.multi_setopt, "curl_multi_setopt");
  bind(lib, c.multi_socket_action, "curl_multi_socket_action");
  bind(lib, c.multi_info_read, "curl_multi_info_read");
  bind(lib, c.multi_add_handle, "curl_multi_add_handle");
  bind(lib, c.multi_remove_handle, "curl_multi_remove_handle");
  bind(lib, c.multi_cleanup, "curl_multi_cleanup");
  bind(lib, c.easy_init, "curl_easy_init");
  bind(lib, c.easy_reset, "curl_easy_reset");
  bind(lib, c.easy_setopt, "curl_easy_setopt");
  bind(lib, c.easy_getinfo, "curl_easy_getinfo");
  bind(lib, c.easy_pause, "curl_easy_pause");
  bind(lib, c.easy_cleanup, "curl_easy_cleanup");
  bind(lib, c.easy_strerror, "curl_easy_strerror");
  bind(lib, c.slist_append, "curl_slist_append");
  bind(lib, c.slist_free_all, "curl_slist_free_all");
  c.global_init(CURL_GLOBAL_DEFAULT);
  return c; // the library stays loaded for the life of the process
}

} // namespace

const CurlLib &curlLib() {
  // If load throws, the static stays uninitialised and the next call tries again.
  static const CurlLib lib = load(); // thread-safe one-time initialisation
  return lib;
}

} // namespace qnet
