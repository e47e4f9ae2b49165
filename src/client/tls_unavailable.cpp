// TLS for a build without a TLS library: every handshake fails, plain http works as elsewhere.
#include "client/tls.hpp"

namespace qnet {

struct TlsContexts::Impl {};

TlsContexts::TlsContexts() : impl_(std::make_unique<Impl>()) {}
TlsContexts::~TlsContexts() = default;

asio::awaitable<Status> TlsContexts::handshake(ClientConn & /*conn*/, const std::string & /*host*/,
                                               const std::string & /*caFile*/) {
  co_return fail("tls: not available in this build");
}

} // namespace qnet
