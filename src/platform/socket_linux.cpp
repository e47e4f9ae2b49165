#include "platform/socket.hpp"

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/version.hpp>
#include <unistd.h>

#include <cerrno>

// With Boost 1.81 the build puts the project's copy of Asio's reactor first (platform/epoll_reads);
// a Boost found through another include folder would take its place without a word.
#if BOOST_VERSION == 108100 && !defined(QNET_ASIO_SHORT_READS_DRAIN)
#error "Asio's epoll reactor is not the copy in platform/epoll_reads"
#endif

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

void closeHandle(SocketHandle h) { ::close(h); }

AcceptFailure acceptFailure(const boost::system::error_code &ec) {
  const int e = ec.value();
  if (e == ECONNABORTED || e == EPROTO || e == EPERM || e == EAGAIN) return AcceptFailure::Retry;
  if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return AcceptFailure::RetryLater;
  return AcceptFailure::Fatal;
}

} // namespace qnet
