#include "platform/socket.hpp"

#include <boost/asio/detail/socket_option.hpp>

#include <winsock2.h>

namespace qnet {

void prepareListener(boost::asio::ip::tcp::acceptor &a, boost::system::error_code &ec) {
  // Exclusive use: a second copy of the service must fail to bind the same port. (SO_REUSEADDR
  // would let it bind anyway, and a socket in TIME_WAIT does not block a new listener here.)
  a.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true),
               ec);
}

// A socket is bound to one I/O completion port for good, and a handle duplicated into the same
// process is the same socket: the other loops could not wait on it. The first loop accepts and
// serves every connection. (Accepting onto the other loops' ports hung now and then under Wine.)
bool acceptorPerLoop() { return false; }

DuplicateSocket duplicateSocket(SocketHandle /*h*/) {
  DuplicateSocket d;
  d.handle = INVALID_SOCKET;
  d.error = {WSAEOPNOTSUPP, boost::system::system_category()};
  return d;
}

void closeHandle(SocketHandle h) { ::closesocket(h); }

AcceptFailure acceptFailure(const boost::system::error_code &ec) {
  switch (ec.value()) {
  case WSAECONNABORTED:
  case WSAECONNRESET:
  case WSAEINTR:
  case WSAEWOULDBLOCK:
  case ERROR_NETNAME_DELETED: // reset before AcceptEx completed
    return AcceptFailure::Retry;
  case WSAEMFILE:
  case WSAENOBUFS:
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
  case ERROR_NO_SYSTEM_RESOURCES: return AcceptFailure::RetryLater;
  default: return AcceptFailure::Fatal;
  }
}

} // namespace qnet
