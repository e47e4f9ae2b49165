#include "platform/socket.hpp"

#include <boost/asio/detail/reactor.hpp>
#include <boost/version.hpp>

#include <unistd.h>

#include <cerrno>
#include <type_traits>

// The reactor's memory of readiness ("try this kind of operation at once") is kept per
// descriptor and set only by the reactor itself. Boost 1.81's epoll reactor is the one whose
// layout this was written against: with another, expectNothingToRead does nothing.
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) &&                                    \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define QNET_EPOLL_READINESS 1
#endif

namespace qnet {

#ifdef QNET_EPOLL_READINESS
namespace {

namespace detail = boost::asio::detail;
using Reactor = detail::epoll_reactor;
static_assert(std::is_same_v<detail::reactor, Reactor>);
using State = Reactor::descriptor_state;
using Socket = boost::asio::ip::tcp::socket;
using SocketBase = boost::asio::basic_socket<boost::asio::ip::tcp, Socket::executor_type>;
using SocketImpl = detail::io_object_impl<detail::reactive_socket_service<boost::asio::ip::tcp>,
                                          Socket::executor_type>;

// Members that Asio keeps private, named through an explicit instantiation (where access is not
// checked): the socket's implementation, and a descriptor's lock and readiness memory.
template <typename Tag, typename Tag::type Member> struct Grant {
  friend typename Tag::type member(Tag) { return Member; }
};
struct ImplOf {
  using type = SocketImpl SocketBase::*;
  friend type member(ImplOf);
};
struct LockOf {
  using type = detail::conditionally_enabled_mutex State::*;
  friend type member(LockOf);
};
struct TryAtOnceOf {
  using type = bool (State::*)[Reactor::max_ops];
  friend type member(TryAtOnceOf);
};
template struct Grant<ImplOf, &SocketBase::impl_>;
template struct Grant<LockOf, &State::mutex_>;
template struct Grant<TryAtOnceOf, &State::try_speculative_>;

} // namespace

void expectNothingToRead(Socket &s) {
  SocketBase &base = s;
  State *state = (base.*member(ImplOf{})).get_implementation().reactor_data_;
  if (state == nullptr) return; // (closed, or never registered)
  const detail::conditionally_enabled_mutex::scoped_lock lock(state->*member(LockOf{}));
  (state->*member(TryAtOnceOf{}))[Reactor::read_op] = false;
}
#else
void expectNothingToRead(boost::asio::ip::tcp::socket &) {}
#endif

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
