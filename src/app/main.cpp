// Start-up: switches, log, routes, banner, serve. Serving returns only when the listener fails.
#include <string>
#include <vector>

#include "app/routes.hpp"
#include "platform/process.hpp"
#include "shell/log.hpp"
#include "shell/service.hpp"

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const auto parsed = qshell::parseCommandLine(args);
  if (parsed.kind != qshell::ParseOutcome::Run) {
    qnet::writeErr(parsed.stderrText);
    return parsed.exitStatus();
  }
  qshell::applySwitches(parsed.switches);
  qnet::keepFreedMemory();

  qshell::Service service(qapp::serviceRoutes());
  const std::string text = qshell::banner(parsed.switches);
  qnet::writeOut(text);

  if (auto err = service.listen()) {
    qshell::logPlain(*err);
    return 1;
  }
  qshell::logPlain(service.run());
  return 1;
}
