/*
 * Sends HTTP requests through libcurl's multi interface, driven by one asio loop. send() builds a
 * Transfer and startHop() hands it to curl; curl then names the sockets and the timer it needs
 * through callbacks, and Impl waits on them and calls back into curl. onHeader() and onBody() fill
 * the Transfer and wake the coroutine waiting in send() or read(), while finishHop() ends the
 * transfer or starts the next hop of a redirect. No lock guards this state, so everything here has
 * to run on the loop's own thread.
 */
#include "proxy/net/client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "proxy/net/curl_lib.hpp"
#include "proxy/net/headers.hpp"
#include "proxy/net/text.hpp"
#include "proxy/net/url.hpp"

namespace qnet {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
inline const CurlLib &cl() { return curlLib(); }

// A transfer stops taking body bytes from the network above this much unread, and takes them
// again below the lower mark: a slow reader pauses the peer instead of filling memory.
constexpr std::size_t kPauseAt = std::size_t{256} * 1024;
constexpr std::size_t kResumeAt = std::size_t{64} * 1024;
constexpr std::size_t kPieceSize = std::size_t{16} * 1024;

asio::execution_context::id Client::id;

// Keeps the first letter and lowers the rest, for error texts: "GET" becomes "Get". An empty
// method stays empty.
std::string methodWord(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
  return out;
}

std::string redactURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

// ---- transfer ------------------------------------------------------------------------------

// Wakes one waiting coroutine, always by posting (never inline from inside a curl callback).
// Not a timer: cancelling timers re-arms the kernel's timerfd, a syscall per wake-up.
class Signal {
public:
  explicit Signal(asio::io_context &io) : io_(io) {}
  auto wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          // A notify that came before the wait is kept in ready_ and used up here, so it is not
          // lost. Several early ones collapse into one, which is why callers test their condition
          // in a loop around wait().
          if (ready_) {
            ready_ = false;
            asio::post(io_, std::move(handler));
            return;
          }
          waiter_.emplace(std::move(handler));
        },
        asio::use_awaitable);
  }
  void notify() {
    if (!waiter_) {
      ready_ = true;
      return;
    }
    // The waiter is taken out before its handler is posted, leaving the slot free for the next
    // wait().
    auto h = std::move(*waiter_);
    waiter_.reset();
    asio::post(io_, std::move(h));
  }

private:
  asio::io_context &io_;
  std::optional<asio::any_completion_handler<void()>> waiter_;
  bool ready_ = false;
};

// The state of one request across all its redirects. The active map, the coroutine in send() and
// the ClientResponse share ownership, and curl's callbacks reach it through a raw pointer.
struct Transfer {
  Transfer(Client &c, ClientRequest r) : client(&c), req(std::move(r)), event(c.loop()) {}
  ~Transfer();
  Transfer(const Transfer &) = delete;
  Transfer &operator=(const Transfer &) = delete;

  void signal() { event.notify(); }
  asio::awaitable<void> wait() { co_await event.wait(); }
  // Before the head: `Get "url": cause`. Reading the body: the cause alone.
  [[nodiscard]] ClientError makeError(std::string cause, bool timedOut = false) const {
    if (headDone) return ClientError{std::move(cause), timedOut, true};
    return ClientError{
        fmt::format("{} {}: {}", methodWord(req.method), quote(redactURL(url)), cause), timedOut,
        false};
  }

  Client *client;
  ClientRequest req;
  CURL *easy = nullptr;
  curl_slist *headerList = nullptr;
  bool inMulti = false;
  // Set by shutdown(); the destructor then frees the curl handle itself and does not touch client.
  bool clientGone = false;

  // The current hop.
  std::string method;
  std::string url;
  std::string body;
  // Hops started so far, the first request included; finishHop() reads it to limit redirects.
  int requests = 0;
  // One point in time for the whole chain of hops, not a fresh allowance for each.
  std::optional<Clock::time_point> deadline;

  // The answer.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headDone = false;
  // Set once a redirect's head is complete. onBody() then drops the body, and finishHop() follows
  // the location instead of ending the transfer.
  bool redirecting = false;
  std::string location;
  std::deque<std::string> pieces;
  // The sum of the sizes in pieces: onBody() adds to it and read() subtracts, and both pause marks
  // are compared with it.
  std::size_t queued = 0;
  bool paused = false;
  bool done = false;
  std::optional<ClientError> error;
  char errbuf[CURL_ERROR_SIZE] = {};

  Signal event;
};

// ---- client internals ----------------------------------------------------------------------

struct Client::Impl {
  // Pending waits hold a shared pointer to this, so it can outlive its entry in socks; removed
  // tells them to leave the descriptor alone.
  struct Sock {
    Sock(asio::io_context &io, int fd) : d(io, fd), fd(fd) {}
    asio::posix::stream_descriptor d;
    int fd;
    int what = 0;
    // At most one wait per direction is pending; the flag keeps arm() from starting a second.
    bool readArmed = false;
    bool writeArmed = false;
    bool removed = false;
  };

  explicit Impl(asio::io_context &io) : io(io), timer(io) {
    multi = cl().multi_init();
    cl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socketCallback);
    cl().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    cl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timerCallback);
    cl().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Idle connections kept for reuse, per loop; each also expires after 90 s unused (below).
    cl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
    // The upper-case name wins even when it is set but empty, since only an unset variable gives
    // null.
    if (const char *np = std::getenv("NO_PROXY"))
      noProxy = np;
    else if (const char *np2 = std::getenv("no_proxy"))
      noProxy = np2;
    // Loopback is never sent through a proxy.
    noProxy += noProxy.empty() ? "" : ",";
    noProxy += "localhost,127.0.0.1,::1";
  }

  static int socketCallback(CURL *, curl_socket_t s, int what, void *userp, void *) {
    auto *im = static_cast<Impl *>(userp);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = im->socks.find(s); it != im->socks.end()) {
        // Releasing the descriptor cancels its waits but not a handler already posted by arm().
        // The flag stops that one from acting on a descriptor number that may since belong to
        // another socket.
        it->second->removed = true;
        it->second->d.release(); // curl owns and closes the descriptor
        im->socks.erase(it);
      }
      return 0;
    }
    // The first call for a socket creates its entry. Later calls only change what curl wants, and
    // arm() adds the waits that are missing.
    auto &sp = im->socks[s];
    if (!sp) sp = std::make_shared<Sock>(im->io, s);
    sp->what = what;
    im->arm(sp);
    return 0;
  }

  // curl moves its timer on nearly every call. Firing early is harmless (curl handles what is
  // due and asks again), so a pending earlier expiry is kept and "cancel" is ignored: the kernel
  // timer is re-armed only when curl needs to be woken sooner than already planned.
  static int timerCallback(CURLM *, long ms, void *userp) {
    auto *im = static_cast<Impl *>(userp);
    if (ms < 0) return 0;
    const auto due = Clock::now() + std::chrono::milliseconds(ms);
    // With an expiry pending in 50 ms, a request for 200 ms changes nothing, while one for 10 ms
    // moves the timer forward.
    if (im->timerPending && im->timerDue <= due) return 0;
    im->timerPending = true;
    im->timerDue = due;
    im->timer.expires_at(due);
    // Moving the expiry cancels the earlier wait, whose handler then gets an error and returns
    // without clearing timerPending, which by then belongs to the new wait.
    im->timer.async_wait([im](const error_code &ec) {
      if (ec || im->shut) return;
      // Cleared before action(), because curl may ask for its next timer during that call and
      // would otherwise be compared with an expiry that has passed.
      im->timerPending = false;
      im->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Polls without waiting. An error or hang-up counts as ready too, so that curl gets to find out
  // about it.
  static bool ready(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP));
  }

  // The reactor reports edges; curl wants levels: look before waiting, and look again after
  // each action.
  void arm(const std::shared_ptr<Sock> &s) {
    auto fire = [this, s](int ev) {
      // Checked both before and after the action: the socket may have gone while the handler was
      // queued, and the action itself can make curl remove it.
      if (s->removed || shut) return;
      action(s->fd, ev);
      if (!s->removed) arm(s);
    };
    if ((s->what & CURL_POLL_IN) && !s->readArmed) {
      s->readArmed = true;
      auto done = [s, fire](const error_code &ec) {
        s->readArmed = false;
        if (!ec) fire(CURL_CSELECT_IN);
      };
      // Data that is already there may bring no new edge, so waiting for one could hang. The
      // handler is posted, not called, because arm() can run inside curl's socket callback, where
      // curl must not be entered again.
      if (ready(s->fd, POLLIN))
        asio::post(io, [done] { done({}); });
      else
        s->d.async_wait(asio::posix::stream_descriptor::wait_read, done);
    }
    if ((s->what & CURL_POLL_OUT) && !s->writeArmed) {
      s->writeArmed = true;
      auto done = [s, fire](const error_code &ec) {
        s->writeArmed = false;
        if (!ec) fire(CURL_CSELECT_OUT);
      };
      if (ready(s->fd, POLLOUT))
        asio::post(io, [done] { done({}); });
      else
        s->d.async_wait(asio::posix::stream_descriptor::wait_write, done);
    }
  }

  void action(curl_socket_t fd, int ev) {
    int running = 0;
    cl().multi_socket_action(multi, fd, ev, &running);
    // curl only queues the news of a finished transfer, so the queue is emptied after each action.
    collectDone();
  }

  void collectDone() {
    int left = 0;
    while (CURLMsg *msg = cl().multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL *easy = msg->easy_handle;
      // The handle and result are copied out first, because the message does not survive
      // multi_remove_handle.
      const CURLcode result = msg->data.result;
      auto it = active.find(easy);
      if (it == active.end()) continue;
      // This copy keeps the transfer alive once its map entry is erased. The handle also has to be
      // out of the multi before finishHop(), which may reset it and add it again for a redirect.
      auto t = it->second;
      active.erase(it);
      cl().multi_remove_handle(multi, easy);
      t->inMulti = false;
      finishHop(t, result);
    }
  }

  void finishHop(const std::shared_ptr<Transfer> &t, CURLcode result);
  std::string causeOf(Transfer &t, CURLcode code);

  asio::io_context &io;
  CURLM *multi = nullptr;
  asio::steady_timer timer;
  bool timerPending = false;
  Clock::time_point timerDue;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
  // Holds the transfers curl is working on and keeps them alive, as curl itself knows them only by
  // raw pointer.
  std::unordered_map<CURL *, std::shared_ptr<Transfer>> active;
  std::vector<CURL *> idle;
  std::string noProxy;
  bool shut = false;
};

Transfer::~Transfer() {
  // curl does not copy the header list, so the transfer keeps it until a later hop replaces it or
  // the transfer ends.
  if (headerList) cl().slist_free_all(headerList);
  if (!easy) return;
  if (clientGone) {
    cl().easy_cleanup(easy);
    return;
  }
  client->abandon(*this);
}

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Returns the first match, or null. The pointer leads into the vector, so adding or erasing a
// header can invalidate it.
const std::string *findHeader(const std::vector<std::pair<std::string, std::string>> &h,
                              std::string_view name) {
  for (const auto &[n, v] : h)
    if (iequals(n, name)) return &v;
  return nullptr;
}

void eraseHeader(std::vector<std::pair<std::string, std::string>> &h, std::string_view name) {
  std::erase_if(h, [&](const auto &f) { return iequals(f.first, name); });
}

// The client's own changes to a final head before anyone sees it.
void settleHead(Transfer &t) {
  auto &h = t.headers;
  // Chunked framing overrides a Content-Length, so that length is dropped.
  bool chunked = false;
  if (const auto *te = findHeader(h, "Transfer-Encoding"); te && hasToken(*te, "chunked"))
    chunked = true;
  eraseHeader(h, "Transfer-Encoding");
  if (chunked) eraseHeader(h, "Content-Length");
  // curl unpacks the body when gzip was asked for, so the encoding and the packed length would no
  // longer describe what read() hands out.
  if (t.req.gzip) {
    if (const auto *ce = findHeader(h, "Content-Encoding"); ce && iequals(trimOWS(*ce), "gzip")) {
      eraseHeader(h, "Content-Encoding");
      eraseHeader(h, "Content-Length");
    }
  }
  if (const auto *p = findHeader(h, "Pragma");
      p && *p == "no-cache" && !findHeader(h, "Cache-Control"))
    h.emplace_back("Cache-Control", "no-cache");
}

// curl calls this once per header line. It returns the full length in every case, because any
// other count would make curl abort the transfer.
std::size_t onHeader(char *buf, std::size_t size, std::size_t n, void *userp) {
  auto &t = *static_cast<Transfer *>(userp);
  const std::size_t len = size * n;
  std::string_view line(buf, len);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new head, so nothing of an interim head before it is left over.
    t.headers.clear();
    t.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // In "HTTP/1.1 404 Not Found" the space is at 8, so the three characters from 9 give 404. A
      // code that is not a number gives 0.
      const auto code = line.substr(sp + 1, 3);
      t.status = static_cast<int>(parseInt64(code).value_or(0));
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.status >= 100 && t.status < 200) return len; // interim head
    // A redirect status without a Location is handed to the caller as an ordinary answer.
    const std::string *loc = findHeader(t.headers, "Location");
    if (t.req.followRedirects && isRedirect(t.status) && loc) {
      t.redirecting = true;
      t.location = *loc;
      return len;
    }
    settleHead(t);
    t.headDone = true;
    t.signal();
    return len;
  }
  // A line that starts with a blank continues the header before it: "X: a" followed by "  b" gives
  // the value "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    t.headers.back().second += " ";
    t.headers.back().second += trimOWS(line);
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t.headers.emplace_back(std::string(trimOWS(line.substr(0, colon))),
                         std::string(trimOWS(line.substr(colon + 1))));
  return len;
}

std::size_t onBody(char *buf, std::size_t size, std::size_t n, void *userp) {
  auto &t = *static_cast<Transfer *>(userp);
  const std::size_t len = size * n;
  if (t.redirecting || !t.headDone) return len; // a redirect's body is dropped
  // The mark is tested before the bytes are taken, so the queue can pass it by one delivery:
  // 262143 queued bytes still accept 16384 more. When paused, curl keeps these bytes and delivers
  // them again later, so none may be queued here.
  if (t.queued >= kPauseAt) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::string_view data(buf, len);
  // Tops up the last piece before opening another: 20000 bytes into an empty queue make pieces of
  // 16384 and 3616.
  while (!data.empty()) {
    if (t.pieces.empty() || t.pieces.back().size() >= kPieceSize) {
      t.pieces.emplace_back();
      t.pieces.back().reserve(kPieceSize);
    }
    auto &last = t.pieces.back();
    const auto take = std::min(data.size(), kPieceSize - last.size());
    last.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  t.queued += len;
  t.signal();
  return len;
}

} // namespace

// Turns a curl result into the cause part of an error text. It asks the handle for details of the
// hop, so it has to run before the handle is reset for another one.
std::string Client::Impl::causeOf(Transfer &t, CURLcode code) {
  const std::string detail = t.errbuf[0] ? std::string(t.errbuf) : cl().easy_strerror(code);
  // Prefers the address curl used, with brackets around IPv6, and falls back to the host in the
  // URL when there is none.
  auto hostPort = [&] {
    char *ip = nullptr;
    long port = 0;
    cl().easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
    cl().easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip && *ip) {
      const std::string_view a(ip);
      return a.find(':') != a.npos ? fmt::format("[{}]:{}", a, port)
                                   : fmt::format("{}:{}", a, port);
    }
    auto u = parseURL(t.url);
    return u ? u->host : std::string();
  };
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    return t.headDone
               ? "context deadline exceeded (Client.Timeout or context cancellation while "
                 "reading body)"
               : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  case CURLE_COULDNT_CONNECT: {
    long err = 0;
    cl().easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &err);
    const std::string why =
        err ? errorText(error_code(static_cast<int>(err), boost::system::system_category()))
            : detail;
    return fmt::format("dial tcp {}: connect: {}", hostPort(), why);
  }
  case CURLE_COULDNT_RESOLVE_HOST: {
    auto u = parseURL(t.url);
    std::string host = u ? u->host : std::string();
    // Cuts off the port, so "h.test:81" is reported as "h.test"; a bracketed IPv6 host is left
    // whole.
    if (auto c = host.rfind(':'); c != std::string::npos && host.find(']') == std::string::npos)
      host.resize(c);
    return fmt::format("dial tcp: lookup {}: no such host", host);
  }
  case CURLE_GOT_NOTHING: return "EOF";
  case CURLE_PARTIAL_FILE: return "unexpected EOF";
  case CURLE_RECV_ERROR: return "read: connection reset by peer";
  case CURLE_SEND_ERROR: return "write: broken pipe";
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CACERT_BADFILE: return "tls: failed to verify certificate: " + detail;
  default: {
    std::string d = detail;
    if (!d.empty() && d[0] >= 'A' && d[0] <= 'Z') d[0] = static_cast<char>(d[0] + 32);
    return d;
  }
  }
}

// Decides what follows a finished hop. Each way out either sets done and wakes the waiter or
// starts another hop; without one of these the waiting coroutine would never resume.
void Client::Impl::finishHop(const std::shared_ptr<Transfer> &t, CURLcode result) {
  // A write error on a hop that is being redirected is ignored, since its body is dropped anyway.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t->redirecting)) {
    t->error = t->makeError(causeOf(*t, result), result == CURLE_OPERATION_TIMEDOUT);
    t->done = true;
    t->signal();
    return;
  }
  if (!t->redirecting) {
    t->done = true;
    t->signal();
    return;
  }
  // Follow: resolve Location against the current URL.
  auto base = boost::urls::parse_uri(t->url);
  auto ref = boost::urls::parse_uri_reference(t->location);
  if (!base || !ref) {
    t->error =
        t->makeError(fmt::format("failed to parse Location header {}: {}", quote(t->location),
                                 ref ? "invalid base URL" : ref.error().message()));
    t->done = true;
    t->signal();
    return;
  }
  boost::urls::url next;
  auto rr = boost::urls::resolve(*base, *ref, next);
  if (!rr) {
    t->error = t->makeError(fmt::format("failed to parse Location header {}: {}",
                                        quote(t->location), rr.error().message()));
    t->done = true;
    t->signal();
    return;
  }
  next.remove_fragment();
  // Stored before the checks below, so their error texts name the redirect's target.
  t->url = std::string(next.buffer());
  // The first request counts as 1, so ten requests are sent and a redirect from the tenth is
  // refused.
  if (t->requests >= 10) {
    t->error = t->makeError("stopped after 10 redirects");
    t->done = true;
    t->signal();
    return;
  }
  // A POST answered with 303 is followed by a GET without a body; after 307 or 308 the method and
  // body are sent again as they were.
  if ((t->status == 301 || t->status == 302 || t->status == 303) && t->method != "GET" &&
      t->method != "HEAD") {
    t->method = "GET";
    t->body.clear();
  }
  // send() checked only the first URL, and a Location can name another scheme, such as "ftp".
  if (auto u = parseURL(t->url); !u || (u->scheme != "http" && u->scheme != "https")) {
    t->error =
        t->makeError(fmt::format("unsupported protocol scheme {}", quote(u ? u->scheme : "")));
    t->done = true;
    t->signal();
    return;
  }
  t->client->startHop(t);
}

// ---- client --------------------------------------------------------------------------------

Client::Client(asio::execution_context &ctx)
    : asio::execution_context::service(ctx), io_(static_cast<asio::io_context &>(ctx)) {
  // Only outbound requests need curl (and TLS): it is loaded on first use, not at start-up.
  curlLib();
  impl_ = std::make_unique<Impl>(io_);
}

// The loop shuts its services down before destroying them; this covers a client destroyed alone.
Client::~Client() { Client::shutdown(); }

// Runs once; later calls return at the first test. The shut flag is set first so that handlers
// still queued on the loop do nothing, and the handles leave the multi before it is cleaned up.
void Client::shutdown() noexcept {
  if (!impl_ || impl_->shut) return;
  impl_->shut = true;
  for (auto &[easy, t] : impl_->active) {
    cl().multi_remove_handle(impl_->multi, easy);
    t->inMulti = false;
    t->clientGone = true;
  }
  impl_->active.clear();
  for (auto &[fd, s] : impl_->socks) {
    s->removed = true;
    // Leaves the descriptors open, as they are curl's to close.
    s->d.release();
  }
  impl_->socks.clear();
  for (CURL *e : impl_->idle)
    cl().easy_cleanup(e);
  impl_->idle.clear();
  try {
    impl_->timer.cancel();
  } catch (const boost::system::system_error &) {
    // A timer the kernel cannot disarm no longer matters: its loop is going away.
  }
  cl().multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

// Gives the loop's one Client, created on first use. The executor has to belong to an io_context,
// because the constructor casts its context to that type.
Client &Client::of(const asio::any_io_executor &ex) {
  return asio::use_service<Client>(asio::query(ex, asio::execution::context));
}

std::size_t Client::activeTransfers() const { return impl_->active.size(); }

// Takes back a transfer's handle for reuse. After shutdown the idle list has already been emptied,
// so the handle is freed at once instead.
void Client::abandon(Transfer &t) {
  if (impl_->shut) {
    cl().easy_cleanup(t.easy);
    t.easy = nullptr;
    return;
  }
  if (t.inMulti) {
    cl().multi_remove_handle(impl_->multi, t.easy);
    t.inMulti = false;
    impl_->active.erase(t.easy);
  }
  impl_->idle.push_back(t.easy);
  t.easy = nullptr;
}

void Client::unpause(Transfer &t) {
  if (t.easy && t.inMulti && !impl_->shut) cl().easy_pause(t.easy, CURLPAUSE_CONT);
}

// Sends the transfer's current method, URL and body as one request. send() calls it for the first
// hop and finishHop() for each redirect, which keeps the handle it already has.
void Client::startHop(const std::shared_ptr<Transfer> &t) {
  auto *im = impl_.get();
  if (im->shut) return;
  if (!t->easy) {
    if (!im->idle.empty()) {
      t->easy = im->idle.back();
      im->idle.pop_back();
    } else {
      t->easy = cl().easy_init();
    }
  }
  CURL *e = t->easy;
  // A reused handle still carries the options and pointers of its last request. The reset clears
  // them, so every option needed has to be set again below; open connections are kept.
  cl().easy_reset(e);
  ++t->requests;
  t->status = 0;
  t->headers.clear();
  t->redirecting = false;
  t->location.clear();
  t->errbuf[0] = 0;

  cl().easy_setopt(e, CURLOPT_URL, t->url.c_str());
  cl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  cl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // finishHop() follows redirects itself, so curl must not.
  cl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  cl().easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  cl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  cl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  cl().easy_setopt(e, CURLOPT_PRIVATE, t.get());
  cl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  cl().easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  cl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  cl().easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  cl().easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  cl().easy_setopt(e, CURLOPT_NOPROXY, im->noProxy.c_str());
  if (!t->req.caFile.empty()) cl().easy_setopt(e, CURLOPT_CAINFO, t->req.caFile.c_str());
  if (t->req.gzip) cl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (t->deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*t->deadline - Clock::now());
    // Each hop gets what is left of the total: with a 3000 ms timeout and 1200 ms used, 1800. A
    // deadline already passed gives 1, because 0 would mean no limit to curl.
    cl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, left.count())));
  }

  if (t->headerList) cl().slist_free_all(t->headerList);
  t->headerList = nullptr;
  // curl's own Accept, Expect and (for bodies) Content-Type are not ours to send.
  t->headerList = cl().slist_append(t->headerList, "Accept:");
  t->headerList = cl().slist_append(t->headerList, "Expect:");
  bool ownType = false;
  for (const auto &[n, v] : t->req.headers) {
    if (iequals(n, "Content-Type")) ownType = true;
    t->headerList = cl().slist_append(t->headerList, fmt::format("{}: {}", n, v).c_str());
  }
  const std::string &m = t->method;
  // POST, PUT and PATCH count as having a body even when it is empty, so they still go out with a
  // length of 0.
  const bool withBody = !t->body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (withBody && !ownType) t->headerList = cl().slist_append(t->headerList, "Content-Type:");
  cl().easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

  if (m == "HEAD") {
    // Tells curl that no body follows the head; with only the method name changed it would wait
    // for one.
    cl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!withBody) {
    cl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") cl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    // The explicit size lets the body hold NUL bytes. curl reads the body in place without copying
    // it, so it must stay unchanged until the hop is over.
    cl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    cl().easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    if (m != "POST") cl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  im->active[e] = t;
  t->inMulti = true;
  // Nothing is sent inside this call: curl asks for a timer, and the request starts when the loop
  // fires it.
  cl().multi_add_handle(im->multi, e);
}

// Returns once the final head is in or the request has failed. The body keeps arriving afterwards
// and is fetched through the response.
asio::awaitable<ClientResult> Client::send(ClientRequest request) {
  auto t = std::make_shared<Transfer>(*this, std::move(request));
  // Redirects change these copies, while req keeps the request as the caller gave it.
  t->method = t->req.method;
  t->url = t->req.url;
  t->body = t->req.body;
  // A timeout of zero or less means no deadline.
  if (t->req.timeout.count() > 0) t->deadline = Clock::now() + t->req.timeout;

  std::string why;
  auto u = parseURL(t->url, &why);
  if (!u) co_return ClientError{fmt::format("parse {}: {}", quote(t->url), why)};
  if (u->scheme != "http" && u->scheme != "https")
    co_return t->makeError(fmt::format("unsupported protocol scheme {}", quote(u->scheme)));
  if (u->host.empty()) co_return t->makeError("http: no Host in request URL");

  startHop(t);
  while (!t->headDone && !t->error)
    co_await t->wait();
  // A failure after the head (a body cut short) is the reader's to see.
  if (!t->headDone) co_return *t->error;
  co_return ClientResponse(t);
}

// ---- response ------------------------------------------------------------------------------

ClientResponse::ClientResponse(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
ClientResponse::ClientResponse(ClientResponse &&) noexcept = default;
ClientResponse &ClientResponse::operator=(ClientResponse &&) noexcept = default;
ClientResponse::~ClientResponse() = default;

int ClientResponse::status() const { return t_->status; }
const std::vector<std::pair<std::string, std::string>> &ClientResponse::headers() const {
  return t_->headers;
}
const std::string *ClientResponse::header(std::string_view name) const {
  return findHeader(t_->headers, name);
}
// After redirects this is the URL that gave the answer, not the one asked for.
const std::string &ClientResponse::url() const { return t_->url; }

// Gives the next piece, waiting if none is queued. Pieces that arrived before a failure are handed
// out first and the error follows; once the transfer has ended and the queue is empty, each
// further call repeats the same end or error.
asio::awaitable<BodyPiece> ClientResponse::read() {
  auto &t = *t_;
  while (t.pieces.empty() && !t.done)
    co_await t.wait();
  if (!t.pieces.empty()) {
    BodyPiece p{std::move(t.pieces.front()), false, std::nullopt};
    t.pieces.pop_front();
    t.queued -= p.data.size();
    // After a pause at 262144 bytes, twelve pieces of 16384 leave exactly 65536, which is not yet
    // below the mark; the thirteenth resumes the transfer.
    if (t.paused && t.queued < kResumeAt) {
      // Cleared before unpause(), because curl can call onBody() inside that call and pause again.
      t.paused = false;
      t.client->unpause(t);
    }
    co_return p;
  }
  if (t.error) co_return BodyPiece{{}, false, t.error};
  co_return BodyPiece{{}, true, std::nullopt};
}

// Collects the body up to cap bytes. Data read before an error is kept beside it, and truncated is
// set as soon as cap is reached, without looking for more.
asio::awaitable<ClientResponse::Whole> ClientResponse::readAll(std::size_t cap) {
  Whole w;
  for (;;) {
    auto p = co_await read();
    if (p.error) {
      w.error = std::move(p.error);
      break;
    }
    if (p.end) break;
    w.data += p.data;
    if (w.data.size() >= cap) {
      w.data.resize(cap);
      w.truncated = true;
      break;
    }
  }
  co_return w;
}

} // namespace qnet
