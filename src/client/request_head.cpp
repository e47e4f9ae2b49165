/*
 * Builds an HTTP/1.1 request head by appending the parts of a RequestHead in a fixed order. The
 * writer takes length and askGzip as given; declaredLength and ownEncoding supply the rules for
 * them.
 */
#include "client/request_head.hpp"

#include <fmt/format.h>

#include <iterator>

#include "http/headers.hpp"

namespace qnet {

namespace {

// Fields that do not follow a redirect to another host.
bool sensitive(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Www-Authenticate") ||
         iequals(name, "Cookie") || iequals(name, "Cookie2") ||
         iequals(name, "Proxy-Authorization") || iequals(name, "Proxy-Authenticate");
}

} // namespace

std::optional<std::size_t> declaredLength(std::string_view method, std::size_t size) {
  // An empty POST gives 0 and so "Content-Length: 0", while an empty GET gives no field. The
  // method is compared case-sensitively.
  if (size > 0 || method == "POST" || method == "PUT" || method == "PATCH") return size;
  return std::nullopt;
}

bool ownEncoding(const Headers &fields) {
  for (const auto &[n, v] : fields)
    if (iequals(n, "Accept-Encoding") || iequals(n, "Range")) return true;
  return false;
}

std::string writeRequestHead(const RequestHead &h) {
  std::string head;
  writeRequestHead(h, head);
  return head;
}

void writeRequestHead(const RequestHead &h, std::string &head) {
  // The views in h must not point into head, whose text is overwritten from here on.
  head.clear();
  head += h.method;
  head += ' ';
  head += h.target;
  head += " HTTP/1.1\r\nHost: ";
  head += h.host;
  head += "\r\n";
  if (h.length) fmt::format_to(std::back_inserter(head), "Content-Length: {}\r\n", *h.length);
  if (!h.authorization.empty()) {
    head += "Authorization: ";
    head += h.authorization;
    head += "\r\n";
  }
  if (h.fields) {
    for (const auto &[n, v] : *h.fields) {
      // This filters the caller's fields alone: h.authorization and h.proxyAuthorization are
      // written even when dropSensitive is set.
      if ((h.dropSensitive && sensitive(n)) ||
          (!h.authorization.empty() && iequals(n, "Authorization")))
        continue;
      head += n;
      head += ": ";
      head += v;
      head += "\r\n";
    }
  }
  if (h.askGzip) head += "Accept-Encoding: gzip\r\n";
  if (!h.proxyAuthorization.empty()) {
    head += "Proxy-Authorization: ";
    head += h.proxyAuthorization;
    head += "\r\n";
  }
  head += "\r\n";
}

} // namespace qnet
