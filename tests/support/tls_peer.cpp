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
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qtest {

namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// One certificate for the whole test run.
const std::filesystem::path &certDir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  std::call_once(once, [] {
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
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  });
  return dir;
}

// A certificate for a host name, made once per name.
std::filesystem::path namedCert(const std::string &name) {
  static std::mutex mu;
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

} // namespace

struct TlsPeer::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acc{io};
  std::function<std::string(const TlsRequest &)> handler;
  std::thread th;
  std::atomic<int> connections{0};
  std::string name;

  asio::awaitable<void> serve(tcp::socket s) {
    // (A reply's records go out at once, not held back for the client's delayed ACK.)
    boost::system::error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    asio::ssl::stream<tcp::socket> st(std::move(s), ssl);
    auto [hec] = co_await st.async_handshake(asio::ssl::stream_base::server,
                                             asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(st, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      TlsRequest r{std::string(req.method_string()), std::string(req.target()),
                   std::string(req[http::field::content_type]), req.body()};
      const std::string reply = handler(r);
      auto [wec, wn] =
          co_await asio::async_write(st, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections;
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }
};

TlsPeer::TlsPeer(std::function<std::string(const TlsRequest &)> handler, const std::string &name)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->name = name;
  if (name.empty()) {
    impl_->ssl.use_certificate_chain_file((certDir() / "cert.pem").string());
    impl_->ssl.use_private_key_file((certDir() / "key.pem").string(), asio::ssl::context::pem);
  } else {
    impl_->ssl.use_certificate_chain_file(namedCert(name).string());
    impl_->ssl.use_private_key_file((certDir() / (name + ".key.pem")).string(),
                                    asio::ssl::context::pem);
  }
  impl_->acc.open(tcp::v4());
  impl_->acc.bind({asio::ip::make_address("127.0.0.1"), 0});
  impl_->acc.listen();
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->th = std::thread([this] { impl_->io.run(); });
}

TlsPeer::~TlsPeer() {
  impl_->io.stop();
  impl_->th.join();
}

unsigned short TlsPeer::port() const { return impl_->acc.local_endpoint().port(); }
std::string TlsPeer::caFile() const {
  return impl_->name.empty() ? certFile() : namedCert(impl_->name).string();
}
int TlsPeer::connections() const { return impl_->connections; }
std::string TlsPeer::certFile() { return (certDir() / "cert.pem").string(); }
std::string TlsPeer::keyFile() { return (certDir() / "key.pem").string(); }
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
