// What the server needs of its sockets beyond Asio's portable interface.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace qnet {

// The system's own handle (a descriptor, a SOCKET), as Asio takes and gives it.
using SocketHandle = boost::asio::detail::socket_type;

// Sets up a listening socket before it binds: a restarted service binds again at once (sockets of
// its last run may linger), while a second copy running beside it still fails to bind.
void prepareListener(boost::asio::ip::tcp::acceptor &a, boost::system::error_code &ec);

// Whether each event loop accepts on a handle of its own (duplicateSocket); otherwise the first
// loop alone accepts and serves.
bool acceptorPerLoop();

struct DuplicateSocket {
  SocketHandle handle{};
  boost::system::error_code error; // the system's reason when no handle was made
};

// A second handle on the same listening socket, for another event loop to accept from (each
// loop's reactor registers a handle of its own). The caller owns it: a socket it is assigned to
// closes it, else closeHandle does.
DuplicateSocket duplicateSocket(SocketHandle h);
// Closes a handle that was never assigned to a socket.
void closeHandle(SocketHandle h);

// What a listener does after a failed accept.
enum class AcceptFailure {
  Retry,      // this connection only (gone before it was taken, refused by a firewall rule)
  RetryLater, // out of descriptors or memory: wait a while, then go on
  Fatal,      // anything else: the listener stops
};
AcceptFailure acceptFailure(const boost::system::error_code &ec);

} // namespace qnet
