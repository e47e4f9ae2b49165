// libcurl, loaded on the first outbound request rather than at start-up: linking it (and the
// TLS, GSSAPI, LDAP and SSH libraries it pulls in) costs about 15 ms of every start, while /health
// and the preflights never need it.
#pragma once

#include <curl/curl.h>

namespace qnet {

struct CurlLib {
  CURLcode (*global_init)(long);
  CURLM *(*multi_init)();
  CURLMcode (*multi_setopt)(CURLM *, CURLMoption, ...);
  CURLMcode (*multi_socket_action)(CURLM *, curl_socket_t, int, int *);
  CURLMsg *(*multi_info_read)(CURLM *, int *);
  CURLMcode (*multi_add_handle)(CURLM *, CURL *);
  CURLMcode (*multi_remove_handle)(CURLM *, CURL *);
  CURLMcode (*multi_cleanup)(CURLM *);
  CURL *(*easy_init)();
  void (*easy_reset)(CURL *);
  CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
  CURLcode (*easy_pause)(CURL *, int);
  void (*easy_cleanup)(CURL *);
  const char *(*easy_strerror)(CURLcode);
  curl_slist *(*slist_append)(curl_slist *, const char *);
  void (*slist_free_all)(curl_slist *);
};

// Loads and initialises libcurl once; throws std::runtime_error when it cannot be loaded.
const CurlLib &curlLib();

} // namespace qnet
