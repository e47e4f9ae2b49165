// The local HTTPS peer for a build without OpenSSL: constructing one throws, so a test that needs
// one fails at once (the runs on such a build leave those tests out).
#include <stdexcept>

#include "support/tls_peer.hpp"

namespace qtest {

namespace {
[[noreturn]] void unavailable() {
  throw std::runtime_error("the HTTPS test peer needs OpenSSL, absent from this build");
}
} // namespace

struct TlsPeer::Impl {};
TlsPeer::TlsPeer(std::function<std::string(const TlsRequest &)> /*handler*/,
                 const std::string & /*name*/) {
  unavailable();
}
TlsPeer::~TlsPeer() = default;
unsigned short TlsPeer::port() const { return 0; }
std::string TlsPeer::caFile() const { return {}; }
int TlsPeer::connections() const { return 0; }
std::string TlsPeer::certFile() { unavailable(); }
std::string TlsPeer::keyFile() { unavailable(); }
std::string TlsPeer::bundleFile(const std::string & /*name*/) { unavailable(); }

} // namespace qtest
