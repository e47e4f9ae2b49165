/*
 * Start counting and exit verdicts are separate: mayStart, asked before each run, alone changes
 * state, and afterExit only reads the rules.
 */
#include "launcher/restart.hpp"

#include <string>

namespace qlaunch {

bool Supervisor::mayStart(Clock::time_point now) {
  // At exactly 120 s the old window still holds.
  if (!windowOpen_ || now - windowBegin_ > rules_.interval) {
    windowOpen_ = true;
    windowBegin_ = now;
    starts_ = 0;
  }
  // With the defaults, starts at 0, 5, 10, 15 and 20 s pass; one at 25 s is refused, uncounted.
  if (starts_ >= rules_.burst) return false;
  ++starts_;
  return true;
}

Verdict Supervisor::afterExit(std::uint32_t status) const {
  const std::string exited = "quorbanelle-proxy.exe exited with status " + std::to_string(status);
  if (status == 0) return {false, exited + "; not started again"};
  if (status == rules_.preventStatus)
    return {false, exited + " (a bad command line); not started again"};
  // Status 1, which runOnce also returns for a failed start, lands here.
  return {true, exited + "; starting it again in " + std::to_string(rules_.delay.count()) + " s"};
}

std::string Supervisor::givingUpLine() const {
  return std::to_string(rules_.burst) + " starts within " +
         std::to_string(rules_.interval.count()) +
         " s; giving up (start Quorbanelle Proxy from the Start menu, or sign in again, to try "
         "again)";
}

} // namespace qlaunch
