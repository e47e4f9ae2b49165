// The training run of a profile-guided build (scripts/build-pgo): the service and a simulated
// printer on ephemeral loopback ports, and a few callers sending the service its usual requests
// in the usual proportions: health checks and relayed pages most, printer checks, labels printed
// and previewed, preflights, and a large label now and then. Only the instrumented build makes
// this program; what the run counts shapes the build that ships.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "app/routes.hpp"
#include "client/client.hpp"
#include "printer-sim/sim.hpp"
#include "shell/service.hpp"

namespace {

struct Call {
  std::string method, path, body;
  int times = 0;
  int status = 200; // what the service answers when all is well
};

// Far beyond what any of these takes: a build whose service stops answering fails the run
// instead of holding it.
constexpr std::chrono::seconds kTimeLimit{60};

asio::awaitable<void> caller(const std::vector<Call> &calls, std::uint16_t port, int &failures) {
  auto &client = qnet::Client::of(co_await asio::this_coro::executor);
  for (const auto &c : calls) {
    for (int i = 0; i < c.times; ++i) {
      qnet::ClientRequest req{c.method, fmt::format("http://127.0.0.1:{}{}", port, c.path), c.body};
      req.timeout = kTimeLimit;
      if (c.method == "OPTIONS")
        req.headers = {{"Origin", "http://localhost:5173"},
                       {"Access-Control-Request-Method", "POST"}};
      auto result = co_await client.send(std::move(req));
      std::string failure;
      if (auto *resp = std::get_if<qnet::ClientResponse>(&result)) {
        const auto whole = co_await resp->readAll();
        if (whole.error)
          failure = whole.error->text;
        else if (resp->status() != c.status)
          failure = fmt::format("status {}", resp->status());
      } else {
        failure = std::get<qnet::ClientError>(result).text;
      }
      if (failure.empty()) continue;
      std::fprintf(stderr, "pgo-train: %s %s: %s\n", c.method.c_str(), c.path.c_str(),
                   failure.c_str());
      ++failures;
    }
  }
}

std::string job(std::uint16_t printerPort, std::string_view zpl) {
  return fmt::format(R"({{"ip":"127.0.0.1","port":{},"prefix":"","zpl":"{}"}})", printerPort, zpl);
}

int train() {
  qsim::PrinterSim printer;
  if (auto s = printer.start(); !s) {
    std::fprintf(stderr, "pgo-train: printer: %s\n", s.error().c_str());
    return 1;
  }
  qshell::Context context;
  context.settings.server.port = 0;
  context.settings.server.addresses = {"127.0.0.1"};
  qshell::Service service(context.settings, qapp::serviceRoutes(context));
  if (auto s = service.listen(); !s) {
    std::fprintf(stderr, "pgo-train: service: %s\n", s.error().c_str());
    return 1;
  }
  service.start();

  const std::uint16_t p = printer.port();
  std::string large = "^XA";
  while (large.size() < (std::size_t{1} << 20))
    large += "^FO50,50^A0N,40,40^FDQuorbanelle label line^FS\\n";
  large += "^XZ";
  const std::vector<Call> calls = {
      {"GET", "/health", "", 1500},
      {"GET", fmt::format("/proxy?target=http://127.0.0.1:{}/", p), "", 1500},
      {"POST", fmt::format("/proxy?target=http://127.0.0.1:{}/zpl", p), "data=x", 100},
      {"OPTIONS", "/print", "", 100, 204},
      {"GET", fmt::format("/check?ip=127.0.0.1&port={}", p), "", 100},
      {"POST", "/print", job(p, "^XA^FO50,50^A0N,40,40^FDHello^FS^XZ"), 200},
      {"POST", "/preview", job(p, "^XA^FO50,50^A0N,40,40^FDHello^FS^XZ"), 30},
      {"POST", "/print", job(p, large), 3},
  };
  asio::io_context io;
  int failures = 0;
  constexpr int kCallers = 4;
  int running = kCallers;
  for (int i = 0; i < kCallers; ++i)
    asio::co_spawn(io, caller(calls, service.port(), failures), [&](const std::exception_ptr &e) {
      if (e) ++failures;
      if (--running == 0) io.stop(); // (the client's idle connections would keep it running)
    });
  io.run();
  service.stop();
  if (failures > 0) {
    std::fprintf(stderr, "pgo-train: %d requests failed\n", failures);
    return 1;
  }
  return 0;
}

} // namespace

int main() {
  try {
    return train();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "pgo-train: %s\n", e.what());
    return 1;
  }
}
