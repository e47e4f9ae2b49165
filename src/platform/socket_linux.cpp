#include "platform/socket.hpp"

#include <unistd.h>

#include <cerrno>

namespace qnet {

void prepareListener(boost::asio::ip::tcp::acceptor &a, boost::system::error_code &ec) {
  // Another listener on the port still makes bind fail; sockets left in TIME_WAIT do not.
  a.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

bool acceptorPerLoop() { return true; }

DuplicateSocket duplicateSocket(SocketHandle h) {
  DuplicateSocket d;
  d.handle = ::dup(h);
  if (d.handle < 0) d.error = {errno, boost::system::system_category()};
  return d;
}

AcceptFailure acceptFailure(const boost::system::error_code &ec) {
  const int e = ec.value();
  if (e == ECONNABORTED || e == EPROTO || e == EPERM || e == EAGAIN) return AcceptFailure::Retry;
  if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return AcceptFailure::RetryLater;
  return AcceptFailure::Fatal;
}

} // namespace qnet
