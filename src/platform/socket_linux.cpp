#include "platform/socket.hpp"

#include <unistd.h>

#include <cerrno>

namespace qnet {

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
