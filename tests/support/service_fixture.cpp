/*
 * Starts the service on a port the system picks and collects its log lines for the tests. The log
 * sink is process-wide and is called from the service's threads, so the captured lines are guarded
 * by a mutex and each new one wakes the waiters. A running service is stopped before it is
 * replaced or destroyed.
 */
#include "support/service_fixture.hpp"

#include "app/routes.hpp"
#include "shell/log.hpp"

namespace qtest {

LogCapture::LogCapture() {
  qshell::setLogSink([this](std::string_view line) {
    const std::lock_guard lock(m_);
    std::string l(line.size() > 9 ? line.substr(9) : line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines_.push_back(std::move(l));
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() { qshell::setLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  const std::lock_guard lock(m_);
  return lines_;
}

std::vector<std::string> LogCapture::waitFor(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  // When the limit passes first, the lines there are so far are returned, so the caller must check
  // the count.
  cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  return lines_;
}

void LogCapture::clear() {
  const std::lock_guard lock(m_);
  lines_.clear();
}

void ServiceTest::start(qshell::Switches sw) {
  if (service_) { // a test may restart the service with other settings
    service_->stop();
    service_.reset();
  }
  settings_.server.port = 0;
  settings_.server.addresses = {"127.0.0.1"};
  settings_.server.threads = 2;
  qshell::applySwitches(sw); // the log's debug flag
  const qshell::Context context{.settings = settings_, .switches = sw};
  service_ = std::make_unique<qshell::Service>(context.settings, qapp::serviceRoutes(context));
  auto opened = service_->listen();
  ASSERT_TRUE(opened) << opened.error();
  service_->start();
}

void ServiceTest::TearDown() {
  if (service_) service_->stop();
  service_.reset();
  // The switches outlive the service, so they are put back to defaults for the next test.
  qshell::applySwitches({});
}

} // namespace qtest
