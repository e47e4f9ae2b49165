// The service's fixed values and switches, gathered in one value that start-up builds and hands to
// the routes, so tests can run the handlers with other values (an ephemeral port, short time
// limits) without anything process-wide. Users cannot change the values: the command line stays
// -debug and -dev, and there is no environment variable of the service's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "server/server.hpp"
#include "shell/switches.hpp"

namespace qshell {

struct Settings {
  qnet::ServerOptions server; // 127.0.0.1:8900 and [::1]:8900, bounds as documented there
  std::chrono::milliseconds checkTimeout{5'000};
  std::chrono::milliseconds printTimeout{15'000}; // each printer exchange of /print, /preview
  std::chrono::milliseconds proxyTimeout{10'000};
  std::chrono::milliseconds renderTimeout{30'000}; // dev-mode renderer POST
  std::string rendererURL = "https://api.labelary.com/v1/printers/8dpmm/labels/4x6/0/";
  std::string caFile;                   // empty: the system's trusted roots
  std::size_t pageCap = 4u << 20;       // printer pages read whole (check, preview form)
  std::size_t excerptCap = 64u << 10;   // refused answers: only the excerpt is needed
  std::size_t proxyBodyCap = 64u << 20; // a proxied answer held whole
};

// What a handler reads besides its request and the client: built once, never changed after.
struct Context {
  Settings settings;
  Switches switches;
};

// Sets the log's debug flag from the switches (the log is the one process-wide part).
void applySwitches(const Switches &s);

} // namespace qshell
