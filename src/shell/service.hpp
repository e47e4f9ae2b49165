// Start-up pieces shared by main and the in-process service tests: the banner, and the server
// built from the given settings with the front in front of the given routes.
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "server/server.hpp"
#include "shell/front.hpp"
#include "shell/settings.hpp"

namespace qshell {

// The start-up banner for the given switches (11 lines).
std::string banner(const Switches &s);

class Service {
public:
  Service(const Settings &settings, Routes routes);
  // Opens the listeners; the reason when that fails.
  qnet::Status listen() {
    if (auto st = server_->listen(); !st) return st;
    return {};
  }
  std::string run() { return server_->run(); }
  void start() { server_->start(); }
  void stop() { server_->stop(); }
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  qnet::Server &server() { return *server_; }

private:
  std::unique_ptr<qnet::Server> server_;
};

} // namespace qshell
