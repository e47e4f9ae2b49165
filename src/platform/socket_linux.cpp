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

} // namespace qnet
