/*
 * Turns the switches into the debug flag and the start-up text, and builds the server from the
 * settings with the route front as its handler.
 */
#include "shell/service.hpp"

#include "shell/log.hpp"

namespace qshell {

void applySwitches(const Switches &s) { debugEnabled = s.debug; }

std::string banner(const Switches &s) {
  // Dev wins when both switches are set; with neither, the last line is empty.
  const char *mode = s.dev ? "  (dev mode — fake responses)" : s.debug ? "  (debug mode)" : "";
  return fmt::format("\n"
                     "  ╔══════════════════════════════════════════╗\n"
                     "  ║                                          ║\n"
                     "  ║          Q U O R B A N E L L E           ║\n"
                     "  ║                 P R O X Y                ║\n"
                     "  ║                                          ║\n"
                     "  ║   Ready on http://localhost:8900         ║\n"
                     "  ║   * Press Ctrl+C to stop                 ║\n"
                     "  ║                                          ║\n"
                     "  ╚══════════════════════════════════════════╝\n"
                     "{}\n",
                     mode);
}

Service::Service(const Settings &settings, Routes routes) {
  // A copy, so the caller's settings keep their own diagnostic while the server's goes to the
  // console log, even when debug is off.
  qnet::ServerOptions opt = settings.server;
  opt.diagnostic = [](std::string_view line) { logPlain(line); };
  server_ = std::make_unique<qnet::Server>(std::move(opt), makeFront(std::move(routes)));
}

} // namespace qshell
