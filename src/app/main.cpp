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
  // Any outcome but Run ends here, with the parser's own text and exit status, before anything is
  // set up.
  if (parsed.kind != qshell::ParseOutcome::Run) {
    qnet::writeErr(parsed.stderrText);
    return parsed.exitStatus();
  }
  qshell::applySwitches(parsed.switches);
  qnet::keepFreedMemory();

  // Declared before the service, so it is destroyed after it.
  const qshell::Context context{.settings = {}, .switches = parsed.switches};
  qshell::Service service(context.settings, qapp::serviceRoutes(context));
  const std::string text = qshell::banner(parsed.switches);
  // Written before listening starts, so the banner appears even when the listener cannot be
  // opened.
  qnet::writeOut(text);

  if (auto opened = service.listen(); !opened) {
    qshell::logPlain(opened.error());
    return 1;
  }
  qshell::logPlain(service.run());
  return 1;
}
