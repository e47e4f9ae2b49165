// Start-up: switches, log, routes, banner, serve. Serving returns only when the listener fails.
#include <malloc.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/routes.hpp"
#include "shell/log.hpp"
#include "shell/service.hpp"

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const auto parsed = qshell::parseCommandLine(args);
  if (parsed.kind != qshell::ParseOutcome::Run) {
    const auto &t = parsed.stderrText;
    [[maybe_unused]] auto n = ::write(2, t.data(), t.size());
    return parsed.exitStatus();
  }
  qshell::applySwitches(parsed.switches);
  // Bodies come and go in pieces; handing freed pages back to the kernel after each request
  // made relays several times slower (page faults are expensive here).
  mallopt(M_TRIM_THRESHOLD, 64 << 20);

  const qshell::Context context{.settings = {}, .switches = parsed.switches};
  qshell::Service service(context.settings, qapp::serviceRoutes(context));
  const std::string text = qshell::banner(parsed.switches);
  [[maybe_unused]] auto n = ::write(1, text.data(), text.size());

  if (auto opened = service.listen(); !opened) {
    qshell::logPlain(opened.error());
    return 1;
  }
  qshell::logPlain(service.run());
  return 1;
}
