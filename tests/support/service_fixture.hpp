// Runs the whole service in-process on an ephemeral loopback port, capturing its log lines.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/service.hpp"
#include "support/http_client.hpp"

namespace qtest {

class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  // Lines so far, each without the 9-character time prefix.
  std::vector<std::string> lines() const;
  // Waits until at least n lines were written (handlers may log after the reply).
  std::vector<std::string> waitFor(std::size_t n,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  void clear();

private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class ServiceTest : public ::testing::Test {
protected:
  // Settings are adjusted before start(); switches given here. The service's handlers get their
  // own copy of both. Calling it again restarts the service with the settings as they are then.
  void start(qshell::Switches sw = {});
  void TearDown() override;
  [[nodiscard]] std::uint16_t port() const { return service_->port(); }
  Reply get(std::string_view target) { return request(port(), "GET", target); }
  Reply post(std::string_view target, std::string_view body) {
    return request(port(), "POST", target, body);
  }

  qshell::Settings settings_; // copied into the service's context by start()
  std::unique_ptr<LogCapture> log_ = std::make_unique<LogCapture>();
  std::unique_ptr<qshell::Service> service_;
};

} // namespace qtest
