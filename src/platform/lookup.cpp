#include "platform/lookup.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

namespace qnet {

using asio::ip::tcp;

namespace {

// The waiting caller, type-erased (Asio's any_completion_handler of this Boost recurses when
// moved).
struct HandlerBase {
  HandlerBase() = default;
  virtual ~HandlerBase() = default;
  HandlerBase(const HandlerBase &) = delete;
  HandlerBase &operator=(const HandlerBase &) = delete;
  virtual void call(LookupResult r) = 0;
};
template <typename H> struct HandlerOf final : HandlerBase {
  explicit HandlerOf(H handler) : h(std::move(handler)) {}
  void call(LookupResult r) override { std::move(h)(std::move(r)); }
  H h;
};
using Handler = std::unique_ptr<HandlerBase>;

// At most this many lookups run at once; idle lookup threads leave after kIdle.
constexpr int kMaxThreads = 16;
// Lookups waiting for a thread beyond this fail at once: names that never answer cannot make
// the queue grow without end.
constexpr std::size_t kMaxQueued = 1024;
constexpr auto kIdle = std::chrono::seconds(30);

// The way back to one loop; cut when the loop's services shut down, so that a late result is
// never posted to a loop that is gone.
struct LoopLink {
  std::mutex m;
  asio::io_context *io = nullptr;
};

LookupResult systemResolve(const std::string &host, const std::string &port) {
  // (A resolver's synchronous lookup runs getaddrinfo on the calling thread.)
  thread_local asio::io_context own;
  tcp::resolver resolver(own);
  LookupResult r;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, r.error);
  if (!r.error)
    for (const auto &e : results)
      r.endpoints.push_back(e.endpoint());
  return r;
}

std::mutex resolveMutex;
std::shared_ptr<const ResolveFunction> substitute; // guarded by resolveMutex

class LookupService;

} // namespace

struct NameLookup::Pending {
  std::string host, port;
  std::shared_ptr<LoopLink> link;
  asio::io_context *io = nullptr;
  LookupService *service = nullptr;
  std::atomic<bool> abandoned{false};
  Handler handler; // used on the loop's thread only; empty once completed or given up
};

namespace {

// Per loop: the lookups waiting, so that their callers can be let go when the loop ends.
class LookupService : public asio::execution_context::service {
public:
  using key_type = LookupService;
  static asio::execution_context::id id; // NOLINT: Asio's service identity

  explicit LookupService(asio::execution_context &ctx)
      : asio::execution_context::service(ctx), link(std::make_shared<LoopLink>()) {
    link->io = &static_cast<asio::io_context &>(ctx);
  }

  std::shared_ptr<LoopLink> link;
  std::unordered_set<NameLookup::Pending *> waiting;

private:
  void shutdown() noexcept override {
    {
      const std::lock_guard lock(link->m);
      link->io = nullptr;
    }
    // The callers' frames go with their handlers, as Asio does with operations still pending.
    std::vector<Handler> handlers;
    for (auto *p : waiting) {
      p->abandoned = true;
      handlers.push_back(std::move(p->handler));
    }
    waiting.clear();
    handlers.clear();
  }
};

asio::execution_context::id LookupService::id;

// On the loop's thread: hands the result to the caller, unless it was given up.
void complete(const std::shared_ptr<NameLookup::Pending> &p, LookupResult r) {
  if (!p->handler) return;
  p->service->waiting.erase(p.get());
  auto h = std::move(p->handler);
  h->call(std::move(r));
}

class Pool {
public:
  // False when too many wait already.
  bool submit(std::shared_ptr<NameLookup::Pending> p) {
    const std::lock_guard lock(m_);
    if (jobs_.size() >= kMaxQueued) return false;
    jobs_.push_back(std::move(p));
    if (jobs_.size() > static_cast<std::size_t>(idle_) && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
    cv_.notify_one();
    return true;
  }

  // A lookup given up while it waits for a thread leaves the queue at once.
  void drop(const NameLookup::Pending *p) {
    const std::lock_guard lock(m_);
    std::erase_if(jobs_, [p](const auto &j) { return j.get() == p; });
  }

private:
  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      const bool some = cv_.wait_for(lock, kIdle, [this] { return !jobs_.empty(); });
      --idle_;
      if (!some) {
        --threads_;
        return;
      }
      auto p = std::move(jobs_.front());
      jobs_.pop_front();
      if (p->abandoned) continue; // given up while it waited
      lock.unlock();
      run(std::move(p));
      lock.lock();
    }
  }

  static void run(std::shared_ptr<NameLookup::Pending> p) {
    std::shared_ptr<const ResolveFunction> fn;
    {
      const std::lock_guard lock(resolveMutex);
      fn = substitute;
    }
    auto r = fn ? (*fn)(p->host, p->port) : systemResolve(p->host, p->port);
    const auto link = p->link;
    const std::lock_guard lock(link->m);
    if (!link->io || p->abandoned) return;
    asio::post(*link->io, [p = std::move(p), r = std::move(r)]() mutable {
      if (!p->abandoned) complete(p, std::move(r));
    });
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<NameLookup::Pending>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

Pool &pool() {
  static auto *p = new Pool; // (never destroyed: lookup threads may outlive main)
  return *p;
}

} // namespace

NameLookup::~NameLookup() {
  if (pending_) pending_->abandoned = true;
}

asio::awaitable<LookupResult> NameLookup::run(asio::io_context &io, std::string host,
                                              std::string port) {
  auto p = std::make_shared<Pending>();
  p->host = std::move(host);
  p->port = std::move(port);
  auto &service = asio::use_service<LookupService>(io);
  p->link = service.link;
  p->io = &io;
  p->service = &service;
  pending_ = p;
  // (Named, capturing no owner: GCC 12 may destroy a temporary of a co_await expression twice.)
  auto start = [this, raw = p.get()](auto handler) {
    raw->handler = std::make_unique<HandlerOf<decltype(handler)>>(std::move(handler));
    raw->service->waiting.insert(raw);
    if (!pool().submit(pending_))
      asio::post(*raw->io, [p = pending_] {
        complete(p, LookupResult{{}, asio::error::no_buffer_space});
      });
  };
  p.reset();
  auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(LookupResult)>(
      start, asio::use_awaitable);
  pending_.reset();
  co_return r;
}

void NameLookup::cancel() {
  if (!pending_ || !pending_->handler) return;
  auto p = std::move(pending_);
  p->abandoned = true;
  pool().drop(p.get());
  // The caller resumes from the loop, not from inside whatever gave the lookup up.
  asio::post(*p->io, [p] { complete(p, LookupResult{{}, asio::error::operation_aborted}); });
}

std::shared_ptr<void> substituteResolver(ResolveFunction fn) {
  const std::lock_guard lock(resolveMutex);
  substitute = std::make_shared<const ResolveFunction>(std::move(fn));
  return {nullptr, [](void *) {
            const std::lock_guard lock(resolveMutex);
            substitute.reset();
          }};
}

std::optional<asio::ip::address> hostAddress(std::string_view host) {
  // (Windows' reader also takes "[::1]" and "1.2.3.4:80": only an address's own characters
  // before a zone, and IPv6 wherever there is a colon.)
  const auto bare = host.substr(0, host.find('%'));
  if (bare.empty() || bare.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
    return std::nullopt;
  const std::string h(host);
  boost::system::error_code ec;
  asio::ip::address a;
  if (bare.find(':') != std::string_view::npos)
    a = asio::ip::make_address_v6(h, ec);
  else if (oddNumericHost(h))
    return std::nullopt;
  else
    a = asio::ip::make_address_v4(h, ec);
  if (ec) return std::nullopt;
  return a;
}

} // namespace qnet
