/*
 * Serves HTTPS on loopback with certificates that the openssl command makes on first use. The
 * run's certificate and those for host names lie in one temporary folder, which is removed when
 * the process exits. Each accepted socket gets a coroutine that does the handshake, then reads a
 * request, calls the handler and writes its bytes back, again and again until a read or write
 * fails. The certificates are self-signed, so the file a peer presents is also the one a client
 * must trust.
 */
#include "support/tls_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/asio.hpp"
#include "support/accept_loop.hpp"
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace qtest {

namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// One certificate for the whole test run.
const std::filesystem::path &certDir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  // If the body throws, the flag stays unset and the next caller tries again.
  std::call_once(once, [] {
    // The process id keeps test programs running side by side out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("qtls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                            (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() +
                            " 2>/dev/null";
    // Nothing of the run stays behind in the temporary folder.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    // The removal is registered before this check, so a failed run is tidied up too. It is also
    // registered after dir was constructed, which makes it run before dir is destroyed.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  });
  return dir;
}

// A certificate for a host name, made once per name.
std::filesystem::path namedCert(const std::string &name) {
  static std::mutex mu;
  // Held while openssl runs, so a second caller for the same name waits for the finished file
  // instead of making its own or reading half of one.
  std::lock_guard lock(mu);
  auto cert = certDir() / (name + ".cert.pem");
  if (!std::filesystem::exists(cert)) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                            " -addext subjectAltName=DNS:" + name + " -keyout " +
                            (certDir() / (name + ".key.pem")).string() + " -out " + cert.string() +
                            " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
  return cert;
}

// The context for a peer with the run's certificate, or with one made for `name`.
asio::ssl::context serverContext(const std::string &name) {
  // Certificate and key must be a pair; both branches take them from the same openssl run.
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  if (name.empty()) {
    ssl.use_certificate_chain_file((certDir() / "cert.pem").string());
    ssl.use_private_key_file((certDir() / "key.pem").string(), asio::ssl::context::pem);
  } else {
    ssl.use_certificate_chain_file(namedCert(name).string());
    ssl.use_private_key_file((certDir() / (name + ".key.pem")).string(), asio::ssl::context::pem);
  }
  return ssl;
}

} // namespace

// The order of the members matters: ssl is built from name, and the coroutines started by loop use
// handler and ssl, so those must be there before it and after it.
struct TlsPeer::Impl {
  Impl(std::function<std::string(const TlsRequest &)> h, std::string n)
      : handler(std::move(h)), name(std::move(n)) {}
  std::function<std::string(const TlsRequest &)> handler;
  std::string name;
  asio::ssl::context ssl = serverContext(name);
  std::atomic<int> connections{0};
  AcceptLoop loop{[this](tcp::socket s) { // (last: stops first)
    // Counted before the handshake, so a client that rejects the certificate is counted as well.
    ++connections;
    asio::co_spawn(loop.io(), serve(std::move(s)), asio::detached);
  }};

  asio::awaitable<void> serve(tcp::socket s) {
    // (A reply's records go out at once, not held back for the client's delayed ACK.)
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    asio::ssl::stream<tcp::socket> st(std::move(s), ssl);
    auto [hec] = co_await st.async_handshake(asio::ssl::stream_base::server,
                                             asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    // Kept across requests, because a read may already have taken in the start of the next one.
    boost::beast::flat_buffer buf;
    for (;;) {
      // A new message each round, so no field or body carries over from the request before.
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(st, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      TlsRequest r{std::string(req.method_string()), std::string(req.target()),
                   std::string(req[http::field::content_type]), req.body()};
      // The reply is a local of the coroutine, so its bytes stay in place until the write has
      // finished. The connection stays open afterwards even if these bytes announce a close.
      const std::string reply = handler(r);
      auto [wec, wn] =
          co_await asio::async_write(st, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
};

TlsPeer::TlsPeer(std::function<std::string(const TlsRequest &)> handler, const std::string &name)
    : impl_(std::make_unique<Impl>(std::move(handler), name)) {}

TlsPeer::~TlsPeer() = default;

unsigned short TlsPeer::port() const { return impl_->loop.port(); }
std::string TlsPeer::caFile() const {
  return impl_->name.empty() ? certFile() : namedCert(impl_->name).string();
}
int TlsPeer::connections() const { return impl_->connections; }
std::string TlsPeer::certFile() { return (certDir() / "cert.pem").string(); }
std::string TlsPeer::keyFile() { return (certDir() / "key.pem").string(); }
// The PEM blocks are simply put one after the other, which a trust file allows. The bundle is
// rewritten on each call, and the named certificate is made first when there is none yet.
std::string TlsPeer::bundleFile(const std::string &name) {
  const auto bundle = certDir() / (name + ".bundle.pem");
  std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
  for (const auto &part : {certDir() / "cert.pem", namedCert(name)}) {
    std::ifstream in(part, std::ios::binary);
    out << in.rdbuf();
  }
  return bundle.string();
}

} // namespace qtest
