// Speaks TLS through the platform's sessions over a plain blocking socket, so that the same
// peers can be met by the Linux and the Windows build (tls_check.sh compares what they print).
// Usage: tls_probe ADDRESS PORT NAME [CAFILE|- [PATH]]. Prints the answer's status line, or why
// TLS failed; with a PATH, the answer is read to its end and its size after the head follows.
// Exit status 0 for an answer, 1 for a failure, 2 for a bad command line.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/tls.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

int say(const std::string &line, int status) {
  std::fputs((line + "\n").c_str(), stdout);
  return status;
}

int run(int argc, char **argv) {
  if (argc < 4 || argc > 6) {
    std::fputs("usage: tls_probe ADDRESS PORT NAME [CAFILE|- [PATH]]\n", stderr);
    return 2;
  }
  const std::string name = argv[3];
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(argv[1], ec);
  if (ec) return say("bad address", 2);
  sock.connect({addr, static_cast<unsigned short>(std::stoi(argv[2]))}, ec);
  if (ec) return say("dial: " + ec.message(), 1);

  const std::string caFile = argc >= 5 && std::string(argv[4]) != "-" ? argv[4] : "";
  const std::string path = argc == 6 ? argv[5] : "";
  auto ctx = qnet::makeTlsContext(caFile);
  if (!ctx) return say(ctx.error(), 1);
  auto tls = (*ctx)->session(name);
  if (!tls) return say("tls: cannot verify a certificate for " + name, 1);
  std::array<char, qnet::kTlsInputPiece> buf{};
  const auto flush = [&] {
    for (std::size_t n = 0; (n = tls->take(buf.data(), buf.size())) > 0;)
      if (asio::write(sock, asio::buffer(buf.data(), n), ec); ec) return false;
    return true;
  };
  const auto fill = [&] {
    const std::size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    tls->give(buf.data(), n);
    return true;
  };

  for (;;) {
    auto step = tls->handshake();
    if (!flush()) return say("write: " + ec.message(), 1);
    if (!step) return say(step.error(), 1);
    if (*step) break;
    if (!fill()) return say(ec == asio::error::eof ? "EOF" : "read: " + ec.message(), 1);
  }
  const std::string request = "GET " + (path.empty() ? "/" : path) + " HTTP/1.1\r\nHost: " + name +
                              "\r\nConnection: close\r\n\r\n";
  for (std::size_t off = 0; off < request.size();) {
    const std::size_t n = tls->write(request.data() + off, request.size() - off);
    if (n == 0 || !flush()) return say("write failed", 1);
    off += n;
  }
  std::string answer; // (the head; of the body only its size is kept)
  std::size_t total = 0;
  std::array<char, 4096> text{};
  while (!path.empty() || answer.find("\r\n") == std::string::npos) {
    const qnet::TlsRead r = tls->read(text.data(), text.size());
    if (r.kind == qnet::TlsRead::Kind::data) {
      if (answer.size() < 65536) answer.append(text.data(), r.bytes);
      total += r.bytes;
      continue;
    }
    if (r.kind != qnet::TlsRead::Kind::needInput || !flush() || !fill()) break;
  }
  const auto eol = answer.find("\r\n");
  if (eol == std::string::npos) return say("no status line", 1);
  if (path.empty()) return say(answer.substr(0, eol), 0);
  const auto head = answer.find("\r\n\r\n");
  if (head == std::string::npos) return say("no head", 1);
  return say(
      answer.substr(0, eol) + ", " + std::to_string(total - head - 4) + " bytes after the head", 0);
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) { // (a port that is not a number)
    return say(e.what(), 2);
  }
}
