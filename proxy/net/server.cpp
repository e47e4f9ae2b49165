/*
 * Accepts connections, reads HTTP/1.x requests from them and writes the handler's replies. Accept
 * loops run on the first event loop and deal sockets out to the loops in turn; a connection's
 * coroutine then runs on the loop it was given. Connection reads one request at a time, passes it
 * to the handler with a ResponseWriter, and reuses the socket only if the reply was completed.
 * ResponseWriter holds back small bodies so it can choose the framing late, and sends through
 * Connection::write, which applies the deadline. The owner calls listen first, then run or start.
 */
#include "proxy/net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "proxy/net/sniff.hpp"
#include "proxy/net/sweeper.hpp"
#include "proxy/net/text.hpp"
#include "proxy/net/url.hpp"

namespace qnet {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
// With this token an awaited operation returns its error code in a tuple instead of throwing it.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// HTTP gives 1xx, 204 and 304 no body. For these sendHead drops Content-Length and
// ResponseWriter::write refuses bytes.
bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// Collects a request straight into our Request: no per-field size limits beyond the head's.
class RequestParser final : public http::basic_parser<true> {
public:
  // Keeps a reference, so the Request must outlive the parser; serveOne declares them in that
  // order.
  explicit RequestParser(Request &req) : req_(req) {}

private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code &) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code &) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code &) override {
    // Adding rather than setting keeps both values of a field that was sent twice, in order of
    // arrival.
    req_.headers.add({name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(error_code &) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t> &length, error_code &) override {
    // The length is only what the client announced, so at most 1 MiB is reserved up front: an
    // announced 64 MiB reserves 1,048,576 bytes and the string grows as data arrives. A chunked
    // body has no length and reserves nothing.
    if (length)
      req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
  std::size_t on_body_impl(beast::string_view body, error_code &) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code &) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code &) override {
    // Beast has already removed the chunk size lines, so chunked and plain bodies look alike in
    // req_.body.
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code &) override {}

  Request &req_;
};

std::string endpointText(const tcp::endpoint &ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    if (v6.is_v4_mapped())
      return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(),
                         ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

} // namespace

// ---- connection ----------------------------------------------------------------------------

class Connection {
public:
  Connection(Server &server, Sweeper &sweeper, tcp::socket socket)
      : server_(server), sock_(std::move(socket)), deadline_(sweeper, &Connection::expire, this) {}
  // The deadline holds a raw pointer to this object for expire, so a Connection must stay where it
  // was built.
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  asio::awaitable<void> serve();
  // Reads, answers and completes one request; false when the connection must end.
  asio::awaitable<bool> serveOne();

  // Writes whole buffers; an error when the caller has gone or the write stalled past the limit.
  asio::awaitable<error_code> write(std::array<asio::const_buffer, 3> bufs) {
    // After a failed write part of a reply may be missing on the wire, so nothing more may follow
    // it.
    if (broken_) co_return asio::error::broken_pipe;
    arm(server_.options().idleTimeout);
    auto [ec, n] = co_await asio::async_write(sock_, bufs, tuple);
    disarm();
    // A write cancelled by expire ends as operation_aborted; report it as the timeout it was.
    if (ec && deadline_.timedOut()) ec = asio::error::timed_out;
    if (ec) broken_ = true;
    co_return ec;
  }

private:
  // A deadline for the next operations: when it passes, the socket's operations are cancelled
  // (the socket stays open so a 408 can still be written).
  // Limits are checked by the loop's sweeper, not by a timer per operation: re-arming a kernel
  // timer for every read and write cost more than the rest of a small request.
  void arm(std::chrono::milliseconds d) { deadline_.arm(d); }
  void disarm() { deadline_.disarm(); }
  // The limit passed: cancel what the connection waits for, but keep the socket open so that a
  // 408 can still be written.
  static void expire(void *self) {
    error_code ignored;
    static_cast<Connection *>(self)->sock_.cancel(ignored);
  }

  // A reply the server writes by itself (bad requests), followed by closing the connection.
  asio::awaitable<void> plainReply(int status, std::string_view text);
  asio::awaitable<void> bodyTooLarge();
  // Answers a failed read of a request (head or body) where there is something to say.
  asio::awaitable<void> readFailed(const error_code &ec);

  Server &server_;
  tcp::socket sock_;
  // Declared after sock_ and so destroyed before it, because expire uses the socket.
  Deadline deadline_;
  // Can hold the start of the next request after one has been parsed, so it lives as long as the
  // connection.
  beast::flat_buffer buffer_;
  std::string remote_;
  bool broken_ = false;
};

// There is no Content-Length: the close marks the end of the body, so callers must return false
// from serveOne afterwards. Status 400 with "Bad Request" gives the body "400 Bad Request".
asio::awaitable<void> Connection::plainReply(int status, std::string_view text) {
  const std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n{} {}",
                  status, statusText(status), status, text);
  co_await write({asio::buffer(out), asio::const_buffer{}, asio::const_buffer{}});
}

asio::awaitable<void> Connection::bodyTooLarge() {
  // The body cannot be taken; say so and close rather than read the rest.
  const std::string body = "request body too large\n";
  const std::string head =
      fmt::format("HTTP/1.1 413 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "X-Content-Type-Options: nosniff\r\nDate: {}\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n",
                  statusText(413), httpDate(), body.size());
  co_await write({asio::buffer(head), asio::buffer(body), asio::const_buffer{}});
}

// The timeout is tested first because a cancelled read arrives as operation_aborted, which the
// last branch passes over in silence. A client that closed, reset or stopped in mid-message gets
// no reply either; remaining errors are answered with 400.
asio::awaitable<void> Connection::readFailed(const error_code &ec) {
  if (deadline_.timedOut())
    co_await plainReply(408, "Request Timeout");
  else if (ec == http::error::header_limit)
    co_await plainReply(431, "Request Header Fields Too Large");
  else if (ec == http::error::body_limit)
    co_await bodyTooLarge();
  else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
           ec != asio::error::connection_reset && ec != http::error::partial_message &&
           ec != asio::error::operation_aborted)
    co_await plainReply(400, "Bad Request");
}

asio::awaitable<void> Connection::serve() {
  const auto &opt = server_.options();
  error_code ignored;
  sock_.set_option(tcp::no_delay(true), ignored);
  if (auto ep = sock_.remote_endpoint(ignored); !ignored) remote_ = endpointText(ep);

  for (;;) {
    // Bytes left over from a pipelined request skip this wait; otherwise a request already
    // received would sit until more data came.
    if (buffer_.size() == 0) {
      // Idle: hold no buffer, wait for the next request's first byte; close quietly if none.
      buffer_.shrink_to_fit();
      // The reactor reports edges: bytes that came while we were busy must be seen first.
      pollfd p{sock_.native_handle(), POLLIN, 0};
      // With a zero timeout poll returns at once, and anything but readable data leads to the
      // timed wait.
      if (::poll(&p, 1, 0) <= 0) {
        arm(opt.idleTimeout);
        auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, tuple);
        const bool timedOut = deadline_.timedOut();
        disarm();
        if (ec || timedOut) break;
      }
      auto [rec, n] = co_await sock_.async_read_some(buffer_.prepare(4096), tuple);
      if (rec) break;
      // Only committed bytes are visible to the parser.
      buffer_.commit(n);
    }
    // One request in a frame of its own, so an idle connection keeps only this small one.
    if (!co_await serveOne()) break;
  }
  disarm();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  sock_.close(ec);
}

asio::awaitable<bool> Connection::serveOne() {
  const auto &opt = server_.options();
  const std::string &remote = remote_;
  Request req;
  req.remoteAddr = remote;
  RequestParser parser(req);
  parser.header_limit(static_cast<std::uint32_t>(opt.headerLimit));
  parser.body_limit(opt.bodyLimit);
  arm(opt.headerTimeout);
  // Parsing starts with what buffer_ already holds and reads more as needed. Body bytes that
  // arrive with the head stay in buffer_ for the second read below.
  auto [ec, n] = co_await http::async_read_header(sock_, buffer_, parser, tuple);
  disarm();
  if (ec) {
    co_await readFailed(ec);
    co_return false;
  }
  // The version is major times ten plus minor, so 10 and 11 both give 1 here.
  if (req.version / 10 != 1) {
    co_await plainReply(505, "HTTP Version Not Supported");
    co_return false;
  }
  // The request target: "*", an absolute path, or an absolute URL.
  bool badTarget = false;
  if (req.target == "*") {
    req.path = "*";
  } else if (!req.target.empty() && req.target.front() == '/') {
    // Search the raw target, before decoding: "/a%3Fb?x=1" splits at 6 into the path "/a?b" and
    // the query "x=1". Without a "?" the position is npos and substr takes the whole target.
    const auto qm = req.target.find('?');
    auto decoded = unescapePath(std::string_view(req.target).substr(0, qm));
    if (decoded)
      req.path = std::move(*decoded);
    else
      badTarget = true;
    if (qm != std::string::npos) req.rawQuery = req.target.substr(qm + 1);
  } else if (auto u = parseURL(req.target); u && !u->scheme.empty() && u->hasAuthority) {
    req.path = u->path;
    req.rawQuery = u->query;
  } else {
    badTarget = true;
  }
  // Host is mandatory in HTTP/1.1 only; a 1.0 request passes without it.
  if (badTarget || (req.version == 11 && !req.headers.has("Host"))) {
    co_await plainReply(400,
                        badTarget ? "Bad Request" : "Bad Request: missing required Host header");
    co_return false;
  }
  // A request without a body is already done once its head is parsed.
  if (!parser.is_done()) {
    const std::string *expect = req.headers.get("Expect");
    // Such a client may hold its body back until it sees the interim reply, so this must go out
    // before the read, or both sides would wait.
    if (expect && iequals(*expect, "100-continue") && req.version == 11) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (co_await write({asio::buffer(cont), asio::const_buffer{}, asio::const_buffer{}}))
        co_return false;
    }
    // Armed once for the whole body, not per piece: with the default the complete body has 120
    // seconds to arrive.
    arm(opt.idleTimeout);
    auto [rec, rn] = co_await http::async_read(sock_, buffer_, parser, tuple);
    disarm();
    if (rec) {
      co_await readFailed(rec);
      co_return false;
    }
  }

  // The writer keeps references to this connection and to req, so both must live until finish
  // returns.
  ResponseWriter w(*this, req);
  // "OPTIONS *" asks about the server as a whole, not a path, so the handler is not called.
  if (req.target == "*" && req.method == "OPTIONS") {
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
  } else {
    try {
      co_await server_.handler()(w, req);
    } catch (const std::exception &e) {
      if (opt.diagnostic)
        opt.diagnostic(fmt::format("http: panic serving {}: {}", remote, e.what()));
      // This only sets a flag, as co_await is not allowed in a catch block. finish then sends
      // nothing more and keepAlive turns false, which closes the connection.
      w.abort();
    }
  }
  co_await w.finish();
  co_return w.keepAlive() && !broken_;
}

// ---- reply writer --------------------------------------------------------------------------

ResponseWriter::ResponseWriter(Connection &conn, const Request &req) : conn_(conn), req_(req) {
  isHead_ = req.method == "HEAD";
  const std::string *connHeader = req.headers.get("Connection");
  // HTTP/1.1 connections persist unless the client says "close"; 1.0 ones end unless it says
  // "keep-alive".
  if (req.version >= 11)
    keepAlive_ = !(connHeader && hasToken(*connHeader, "close"));
  else
    keepAlive_ = connHeader && hasToken(*connHeader, "keep-alive");
}

void ResponseWriter::writeHeader(int status) {
  // Zero means no status yet, so the first one wins until discard resets it.
  if (status_ != 0) return;
  status_ = status;
  bodyAllowed_ = bodyAllowedForStatus(status);
}

// Up to three pieces go out in one write, so chunk size, data and line break need no joining. The
// views must stay valid until the await ends. A failure sticks: later calls return false at once.
asio::awaitable<bool> ResponseWriter::sendRaw(std::string_view a, std::string_view b,
                                              std::string_view c) {
  if (failed_) co_return false;
  const error_code ec = co_await conn_.write({asio::buffer(a), asio::buffer(b), asio::buffer(c)});
  if (ec) {
    failed_ = true;
    writeError_ = "write: " + errorText(ec);
  }
  co_return !ec;
}

// `final` means that the handler has returned and buffer_ holds the entire body, so its length is
// known.
asio::awaitable<bool> ResponseWriter::sendHead(bool final) {
  headSent_ = true;
  if (status_ == 0) writeHeader(200);
  const bool is11 = req_.version >= 11;
  std::string head;
  head.reserve(256);
  const auto text = statusText(status_);
  head += fmt::format("HTTP/1.{} {:03d} {}\r\n", is11 ? 1 : 0, status_,
                      text.empty() ? fmt::format("status code {}", status_) : std::string(text));

  if (const std::string *cl = headers_.get("Content-Length")) {
    if (auto v = parseInt64(*cl); v && *v >= 0) declaredLength_ = static_cast<std::uint64_t>(*v);
  }
  if (const std::string *c = headers_.get("Connection"); c && hasToken(*c, "close"))
    keepAlive_ = false;

  std::string extra;
  if (!headers_.has("Date")) extra += "Date: " + httpDate() + "\r\n";
  // Without a length from the handler, framing depends on when the head leaves. Twelve bytes
  // buffered at the end give "Content-Length: 12". A first write of 2049 bytes leaves before the
  // end is known: chunked for HTTP/1.1, ended by closing for 1.0.
  if (bodyAllowed_ && !declaredLength_ && !headers_.has("Transfer-Encoding")) {
    // A HEAD reply for which nothing was written gets no length, since 0 could contradict what GET
    // reports.
    if (final && (!isHead_ || !buffer_.empty())) {
      extra += fmt::format("Content-Length: {}\r\n", buffer_.size());
      declaredLength_ = buffer_.size();
    } else if (!final) {
      if (is11)
        chunked_ = !isHead_;
      else
        closeDelimited_ = true;
    }
  }
  if (!bodyAllowed_) headers_.remove("Content-Length");
  if (bodyAllowed_ && !buffer_.empty() && !headers_.has("Content-Type"))
    extra += "Content-Type: " + sniffContentType(buffer_) + "\r\n";
  if (closeDelimited_ || (isHead_ && !final && !declaredLength_)) keepAlive_ = false;
  if (!keepAlive_) {
    if (is11 && !aborted_) {
      // Remove the handler's own field first, so that Connection appears once.
      headers_.remove("Connection");
      extra += "Connection: close\r\n";
    }
  } else if (!is11 && !headers_.has("Connection")) {
    extra += "Connection: keep-alive\r\n";
  }
  if (chunked_) extra += "Transfer-Encoding: chunked\r\n";

  // Handler headers in name order, as many servers write them; then the server's own.
  std::vector<const Headers::Field *> sorted;
  // The pointers refer into headers_, so no field may be added or removed from here on; the
  // removals above had to come first.
  sorted.reserve(headers_.size());
  for (const auto &f : headers_)
    sorted.push_back(&f);
  // A stable sort keeps repeated names, such as Set-Cookie, in the order they were added.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto *a, const auto *b) { return a->name < b->name; });
  for (const auto *f : sorted) {
    // Line breaks in a value would split the head; write them as blanks.
    std::string value = f->value;
    std::replace(value.begin(), value.end(), '\r', ' ');
    std::replace(value.begin(), value.end(), '\n', ' ');
    head += f->name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += extra;
  head += "\r\n";

  std::string_view body;
  if (bodyAllowed_ && !isHead_) body = buffer_;
  // Bytes beyond the declared length would be read as the start of the next reply. With 5 declared
  // and 8 buffered, 5 are sent.
  if (declaredLength_ && body.size() > *declaredLength_) body = body.substr(0, *declaredLength_);
  bool ok = false;
  // An empty chunk would end the body, so without data only the head goes out. A body of 2049
  // bytes gets the size line "801".
  if (chunked_ && !body.empty()) {
    const std::string size = fmt::format("{:x}\r\n", body.size());
    head += size;
    ok = co_await sendRaw(head, body, "\r\n");
  } else {
    ok = co_await sendRaw(head, body);
  }
  sentBody_ += body.size();
  // body is a view of buffer_, so the buffer may be released only after the send.
  buffer_.clear();
  buffer_.shrink_to_fit();
  co_return ok;
}

asio::awaitable<bool> ResponseWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (failed_) co_return false;
  if (!bodyAllowed_) co_return data.empty();
  if (!headSent_) {
    written_ += data.size();
    buffer_.append(data);
    // Exactly 2048 bytes still wait; one more sends the head with everything buffered.
    if (buffer_.size() <= 2048) co_return true;
    co_return co_await sendHead(false);
  }
  // A piece that would pass the declared length is refused whole: with 10 declared and 8 sent, 3
  // more bytes return false and are not counted.
  if (declaredLength_ && sentBody_ + data.size() > *declaredLength_) co_return false;
  written_ += data.size();
  // For HEAD the bytes are counted but not sent. An empty piece must not go out as a chunk, as
  // size 0 ends the body.
  if (isHead_ || data.empty()) co_return true;
  sentBody_ += data.size();
  if (chunked_) {
    const std::string size = fmt::format("{:x}\r\n", data.size());
    co_return co_await sendRaw(size, data, "\r\n");
  }
  co_return co_await sendRaw(data);
}

bool ResponseWriter::discard() {
  if (headSent_) return false;
  buffer_.clear();
  written_ = 0;
  // Lets the next writeHeader take effect. Header fields stay as they are, so a replacement reply
  // must overwrite or remove those that no longer fit.
  status_ = 0;
  bodyAllowed_ = true;
  return true;
}

asio::awaitable<bool> ResponseWriter::flush() {
  if (status_ == 0) writeHeader(200);
  if (failed_) co_return false;
  // Once the head is out, writes are no longer buffered and there is nothing left to flush.
  if (!headSent_) co_return co_await sendHead(false);
  co_return true;
}

asio::awaitable<void> ResponseWriter::finish() {
  // An aborted chunked body thus lacks its last chunk, which shows the client that it was cut
  // short.
  if (aborted_ || failed_) co_return;
  if (!headSent_) {
    co_await sendHead(true);
    co_return;
  }
  if (chunked_) {
    // The zero-size chunk ends the body; without it the client would wait for more.
    co_await sendRaw("0\r\n\r\n");
  } else if (declaredLength_ && sentBody_ < *declaredLength_ && !isHead_) {
    keepAlive_ = false; // short of its declared length: only closing can tell the caller
  }
}

// ---- server --------------------------------------------------------------------------------

struct Server::Loop {
  // Must be declared before the sweeper, which is built on it and destroyed first.
  asio::io_context ctx{1};
  Sweeper sweeper{ctx};
};

Server::Server(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  // hardware_concurrency may return 0 when the count is unknown.
  unsigned n = options_.threads ? options_.threads : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  for (unsigned i = 0; i < n; ++i)
    loops_.push_back(std::make_unique<Loop>());
  // Lives on loop 0, where the accept loops wait on it.
  capacityWait_ = std::make_unique<asio::steady_timer>(loops_[0]->ctx);
}

// Joins the threads before the members they use are destroyed.
Server::~Server() { stop(); }

std::optional<std::string> Server::listen() {
  // More descriptors let more connections stay open; the hard limit is ours to take.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // With port 0 the first listener gets a free port and later addresses reuse that number.
  std::uint16_t port = options_.port;
  for (const auto &a : options_.addresses) {
    error_code ec;
    const auto addr = asio::ip::make_address(a, ec);
    const std::string name =
        addr.is_v6() ? fmt::format("[{}]:{}", a, port) : fmt::format("{}:{}", a, port);
    auto acc = std::make_unique<tcp::acceptor>(loops_[0]->ctx);
    const tcp::endpoint ep(addr, port);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    // Leaves IPv4 to its own listener, so that both families can share one port number.
    if (!ec && addr.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (ec && addr.is_v6() &&
        (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL))
      continue; // this host has no IPv6 loopback
    if (ec) return fmt::format("listen tcp {}: bind: {}", name, errorText(ec));
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fmt::format("listen tcp {}: listen: {}", name, errorText(ec));
    if (port == 0) port = acc->local_endpoint().port();
    // Built anew because `name` may still show port 0.
    listenNames_.push_back(addr.is_v6() ? fmt::format("[{}]:{}", a, port)
                                        : fmt::format("{}:{}", a, port));
    acceptors_.push_back(std::move(acc));
  }
  boundPort_ = port;
  for (std::size_t i = 0; i < acceptors_.size(); ++i)
    asio::co_spawn(loops_[0]->ctx, acceptLoop(i), asio::detached);
  return std::nullopt;
}

void Server::connectionClosed() {
  const auto before = open_.fetch_sub(1);
  // fetch_sub returns the count before this close. With a limit of 10,000, a previous 10,000 means
  // an accept loop may be waiting, while 9,999 does not. The timer is not thread-safe and this may
  // run on another loop's thread, so the cancel is posted to loop 0.
  if (before >= options_.maxConnections)
    asio::post(loops_[0]->ctx, [this] { capacityWait_->cancel(); });
}

void Server::fail(std::string reason) {
  // The first reason is kept, and run returns it once the loops have stopped.
  if (failure_.empty()) failure_ = std::move(reason);
  for (auto &l : loops_)
    l->ctx.stop();
}

asio::awaitable<void> Server::acceptLoop(std::size_t index) {
  auto &acc = *acceptors_[index];
  std::chrono::milliseconds delay{0};
  for (;;) {
    // Checked again after each wake-up, because the wait also ends after a second and another
    // listener may have taken the free place.
    while (open_.load() >= options_.maxConnections) {
      // Full: wait until a connection closes (or re-check after a while).
      capacityWait_->expires_after(std::chrono::seconds(1));
      co_await capacityWait_->async_wait(tuple);
    }
    // Chosen before the accept, since the new socket is bound to this loop's context. With three
    // loops the order is 0, 1, 2, 0.
    auto &loop = *loops_[next_++ % loops_.size()];
    auto &target = loop.ctx;
    auto [ec, sock] = co_await acc.async_accept(target, tuple);
    if (ec == asio::error::operation_aborted && !acc.is_open()) co_return;
    if (ec) {
      const int e = ec.value();
      // These concern a single connection attempt, so the next accept can follow at once.
      if (e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
      // Out of descriptors or memory: retrying at once would spin. The wait doubles from 5 ms
      // through 10 and 20 up to 640, then stays at one second, until an accept succeeds.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EAGAIN) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        if (options_.diagnostic)
          options_.diagnostic(
              fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}",
                          listenNames_[index], errorText(ec), formatDuration(delay)));
        asio::steady_timer t(co_await asio::this_coro::executor, delay);
        co_await t.async_wait(tuple);
        continue;
      }
      fail(fmt::format("accept tcp {}: accept4: {}", listenNames_[index], errorText(ec)));
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    // Count before spawning: the target loop may run on another thread and finish the connection,
    // lowering the count, before this coroutine continues.
    open_.fetch_add(1);
    // The lambda owns the socket until Connection takes it over on the target loop. The completion
    // handler runs after an exception too, so the count drops either way.
    asio::co_spawn(
        target,
        [this, &loop, s = std::move(sock)]() mutable -> asio::awaitable<void> {
          Connection conn(*this, loop.sweeper, std::move(s));
          co_await conn.serve();
        },
        [this](const std::exception_ptr &) { connectionClosed(); });
  }
}

// Runs a loop until it is stopped, even while it has nothing to do.
static void runLoop(asio::io_context &ctx) {
  // Without the guard, run would return at once on a loop that has no connection yet.
  auto guard = asio::make_work_guard(ctx);
  ctx.run();
}

std::string Server::run() {
  // Starts at 1 because loop 0 runs on the calling thread. When that one ends, the others are
  // stopped so that the joins can return.
  for (std::size_t i = 1; i < loops_.size(); ++i)
    threads_.emplace_back([&ctx = loops_[i]->ctx] { runLoop(ctx); });
  runLoop(loops_[0]->ctx);
  for (auto &l : loops_)
    l->ctx.stop();
  for (auto &t : threads_)
    t.join();
  threads_.clear();
  return failure_.empty() ? std::string("http: Server closed") : failure_;
}

void Server::start() {
  // Loop 0 gets a thread here as well, so the call returns at once.
  for (auto &l : loops_)
    threads_.emplace_back([&ctx = l->ctx] { runLoop(ctx); });
}

void Server::stop() {
  // Stop the loops before joining, or a join would wait forever. Call this from outside the loop
  // threads, as a thread cannot join itself. A repeated call finds no threads left to join.
  for (auto &l : loops_)
    l->ctx.stop();
  for (auto &t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

} // namespace qnet
