#include "server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "platform/asio.hpp"
#include "platform/loop_timer.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "platform/sweeper.hpp"
#include "server/connection.hpp"
#include "server/spawn.hpp"

namespace qnet {

using asio::ip::tcp;
using boost::system::error_code;
namespace {
// A listening socket as one loop sees it, and the timer its accepting waits on (at the cap, or
// after an accept error), made with the acceptor rather than when needed: a process out of
// descriptors could not make it then.
// Each acceptor has its own: re-arming one shared timer would wake the other's wait.
struct Acceptor {
  explicit Acceptor(asio::io_context &ctx) : socket(ctx), wait(ctx) {}
  tcp::acceptor socket;
  LoopTimer wait;
};
} // namespace

// One event loop: its connections, their limits, and its own acceptor on each listening socket
// (the same sockets for every loop, so a connection goes to whichever loop takes it first).
struct Server::Loop {
  explicit Loop(Server &server) : share{server, sweeper, requests, replies, buffers} {}
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;
  // The timer goes while the context stands; connections left in the context are destroyed
  // with it, while the sweeper's registry (declared first) still stands.
  ~Loop() {
    sweeper.shutdown();
    for (const auto &l : later)
      closeHandle(l.handle);
  }

  Sweeper sweeper{ctx}; // (only remembers ctx here)
  RequestPool requests; // outlives the connections, which are destroyed with ctx
  ReplyPool replies;    // (as requests)
  ReadBuffers buffers;  // (as replies)
  // A socket is only ever used by the loop that owns it: its I/O needs no lock. Posting to the
  // loop from other threads (stop, the connection cap) still locks.
  asio::io_context ctx{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  // A further loop's handles on the listening sockets, until it starts: duplicated with the
  // listeners (a process that cannot duplicate them does not start), made its acceptors only as
  // the loop starts (startLoop), so that the start-up, which one loop serves, sets up no second
  // reactor nor the acceptors' descriptors and timers.
  struct Later {
    tcp protocol;
    SocketHandle handle;
  };
  std::vector<Later> later;
  ConnectionShare share; // (the parts above)
};

Server::Server(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  unsigned n = options_.threads ? options_.threads : std::min(usableProcessors(), kDefaultLoops);
  if (n == 0) n = 1;
  for (unsigned i = 0; i < n; ++i)
    loops_.push_back(std::make_unique<Loop>(*this));
}

Server::~Server() { stop(); }

Status Server::listen() {
  // More descriptors let more connections stay open; the hard limit is ours to take.
  raiseDescriptorLimit();
  auto &first = *loops_[0];
  std::uint16_t port = options_.port;
  for (const auto &a : options_.addresses) {
    error_code ec;
    const auto addr = asio::ip::make_address(a, ec);
    const std::string name =
        addr.is_v6() ? fmt::format("[{}]:{}", a, port) : fmt::format("{}:{}", a, port);
    auto acc = std::make_unique<Acceptor>(first.ctx);
    const tcp::endpoint ep(addr, port);
    acc->socket.open(ep.protocol(), ec);
    if (!ec) prepareListener(acc->socket, ec);
    if (!ec && addr.is_v6()) acc->socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->socket.bind(ep, ec);
    if (ec && addr.is_v6() &&
        (ec == asio::error::address_family_not_supported ||
         ec == boost::system::errc::address_not_available))
      continue; // this host has no IPv6 loopback
    if (ec) return qnet::fail(fmt::format("listen tcp {}: bind: {}", name, errorText(ec)));
    acc->socket.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return qnet::fail(fmt::format("listen tcp {}: listen: {}", name, errorText(ec)));
    if (port == 0) port = acc->socket.local_endpoint().port();
    listenNames_.push_back(addr.is_v6() ? fmt::format("[{}]:{}", a, port)
                                        : fmt::format("{}:{}", a, port));
    // The other loops accept from the same socket through a descriptor of their own.
    for (std::size_t i = 1; acceptorPerLoop() && i < loops_.size(); ++i) {
      const auto dup = duplicateSocket(acc->socket.native_handle());
      if (dup.error)
        return qnet::fail(fmt::format("listen tcp {}: dup: {}", name, errorText(dup.error)));
      loops_[i]->later.push_back({ep.protocol(), dup.handle});
    }
    first.acceptors.push_back(std::move(acc));
  }
  boundPort_ = port;
  for (std::size_t i = 0; i < first.acceptors.size(); ++i)
    asio::co_spawn(first.ctx, acceptLoop(first, i), asio::detached);
  return {};
}

void Server::openAcceptors(Loop &loop) {
  while (!loop.later.empty()) {
    const auto next = loop.later.front();
    auto acc = std::make_unique<Acceptor>(loop.ctx); // (throws when its reactor cannot be made)
    error_code ec;
    acc->socket.assign(next.protocol, next.handle, ec);
    if (ec) throw boost::system::system_error(ec); // (the handle is still the loop's to close)
    loop.later.erase(loop.later.begin());
    loop.acceptors.push_back(std::move(acc));
    asio::co_spawn(loop.ctx, acceptLoop(loop, loop.acceptors.size() - 1), asio::detached);
  }
}

void Server::connectionClosed() {
  const auto before = open_.fetch_sub(1);
  if (before >= options_.maxConnections)
    for (auto &l : loops_)
      asio::post(l->ctx, [loop = l.get()] {
        for (auto &a : loop->acceptors)
          a->wait.cancel();
      });
}

void Server::fail(std::string reason) {
  if (!failed_.exchange(true)) failure_ = std::move(reason);
  for (auto &l : loops_)
    l->ctx.stop();
}

asio::awaitable<void> Server::acceptLoop(Loop &loop, std::size_t index) {
  auto &acc = loop.acceptors[index]->socket;
  auto &wait = loop.acceptors[index]->wait;
  std::chrono::milliseconds delay{0};
  for (;;) {
    while (open_.load() >= options_.maxConnections) {
      // Full: wait until a connection closes (or re-check after a while).
      wait.expiresAfter(std::chrono::seconds(1));
      co_await wait.asyncWait(tuple);
    }
    auto [ec, sock] = co_await acc.async_accept(tuple);
    if (ec == asio::error::operation_aborted && !acc.is_open()) co_return;
    if (ec) {
      const auto failure = acceptFailure(ec);
      if (failure == AcceptFailure::Retry) continue;
      if (failure == AcceptFailure::RetryLater) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        if (options_.diagnostic)
          options_.diagnostic(
              fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}",
                          listenNames_[index], errorText(ec), formatDuration(delay)));
        wait.expiresAfter(delay);
        co_await wait.asyncWait(tuple);
        continue;
      }
      fail(fmt::format("accept tcp {}: accept4: {}", listenNames_[index], errorText(ec)));
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    // The cap is global: a loop that raced past it gives the connection back at once.
    const auto open = open_.fetch_add(1);
    if (open >= options_.maxConnections) {
      connectionClosed();
      continue;
    }
    if (open > 0) noteWork();
    spawn(Connection::serve(loop.share, std::move(sock)), loop.ctx.get_executor());
  }
}

// Runs a loop until it is stopped, even while it has nothing to do.
static void runLoop(asio::io_context &ctx) {
  auto guard = asio::make_work_guard(ctx);
  ctx.run();
}

// Only the first loop runs at first; the others start once it has answered a request or holds a
// second connection. A service that has just started thus answers its first caller without
// waiting for threads to be made, and one that is never called keeps a single thread.
std::string Server::run() {
  othersStarted_ = loops_.size() < 2;
  runLoop(loops_[0]->ctx);
  for (auto &l : loops_)
    l->ctx.stop();
  for (auto &t : threads_)
    t.join();
  threads_.clear();
  return failed_ ? failure_ : std::string("http: Server closed");
}

void Server::startLoop(Loop &loop) {
  try {
    openAcceptors(loop);
    threads_.emplace_back([&ctx = loop.ctx] { runLoop(ctx); });
  } catch (const std::exception &e) {
    // Out of descriptors, memory or threads: the loops already serving go on without this one.
    if (options_.diagnostic)
      options_.diagnostic(fmt::format("http: event loop not started: {}", e.what()));
  }
}

void Server::startOtherLoops() {
  if (othersStarted_.exchange(true)) return;
  for (std::size_t i = 1; i < loops_.size(); ++i)
    startLoop(*loops_[i]);
}

void Server::start() {
  for (auto &l : loops_)
    startLoop(*l);
}

void Server::stop() {
  for (auto &l : loops_)
    l->ctx.stop();
  for (auto &t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

} // namespace qnet
