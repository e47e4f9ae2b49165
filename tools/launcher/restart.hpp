// The sign-in launcher (Windows) keeps the service running for the user's session the way the
// Linux user unit does: started again 5 s after it fails, never after a clean exit or a bad
// command line, and not at all once 5 starts fell within 2 minutes (a port held by another
// program does not free itself). These are the rules alone, with no system calls, so that they
// are tested on every platform; the Win32 part only asks them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qlaunch {

using Clock = std::chrono::steady_clock;

// The unit's values: RestartSec, StartLimitIntervalSec, StartLimitBurst, RestartPreventExitStatus.
struct RestartRules {
  std::chrono::seconds delay{5};
  std::chrono::seconds interval{120};
  int burst = 5;
  std::uint32_t preventStatus = 2;
};

// What to do once the service has exited, and the log line that says so.
struct Verdict {
  bool restart = false;
  std::string line;
};

class Supervisor {
public:
  explicit Supervisor(RestartRules rules = {}) : rules_(rules) {}

  // Whether the service may be started at `now`; a start allowed is counted. The count runs in
  // a window opened by the first start and renewed once `interval` has passed since it opened,
  // as the unit's start limit does.
  bool mayStart(Clock::time_point now);

  // After the service exited with `status`: a failure is started again after the delay; status 0
  // and the prevented status are final.
  [[nodiscard]] Verdict afterExit(std::uint32_t status) const;

  // The line logged when a start is refused.
  [[nodiscard]] std::string givingUpLine() const;

  [[nodiscard]] const RestartRules &rules() const { return rules_; }

private:
  RestartRules rules_;
  bool windowOpen_ = false;
  Clock::time_point windowBegin_{};
  int starts_ = 0;
};

} // namespace qlaunch
