// What the service needs of its sockets beyond Asio's portable interface.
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
// loop's reactor registers a handle of its own). The caller owns it once assigned to a socket.
DuplicateSocket duplicateSocket(SocketHandle h);

// What a listener does after a failed accept.
enum class AcceptFailure {
  Retry,      // this connection only (gone before it was taken, refused by a firewall rule)
  RetryLater, // out of descriptors or memory: wait a while, then go on
  Fatal,      // anything else: the listener stops
};
AcceptFailure acceptFailure(const boost::system::error_code &ec);

// Tells the loop that `s` holds nothing to read right now (the caller has just seen so, with no
// poll run since): its next read waits for the loop to report readiness instead of trying at once,
// a system call that would only find nothing. Any readiness the loop reports from then on (bytes,
// an end, an error) makes reads try at once again, so a byte that came meanwhile is never missed.
// Where the loop has no such state to set, nothing is done (the read tries at once, as ever).
void expectNothingToRead(boost::asio::ip::tcp::socket &s);

} // namespace qnet
