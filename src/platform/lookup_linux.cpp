#include "platform/lookup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qnet {

bool oddNumericHost(const std::string &host) {
  // inet_aton takes the classic forms (fewer parts, octal, hex) that getaddrinfo also accepts.
  in_addr a{};
  return inet_aton(host.c_str(), &a) != 0 && inet_pton(AF_INET, host.c_str(), &a) != 1;
}

} // namespace qnet
