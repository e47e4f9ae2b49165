// The printer simulator as a program: serves a label printer's web pages on a local port, for
// trying the service without a printer.
#include <cstdio>
#include <cstring>
#include <string>

#include "printer-sim/sim.hpp"

namespace {

// Returns 2 so main can end with "return usage(...)"; a failed listen or serve exits with 1
// instead.
int usage(const char *prog) {
  std::fprintf(stderr,
               "Usage: %s [-port N] [-model TEXT] [-printer] [-status CODE]\n"
               "  -port N       port to listen on (default 9100)\n"
               "  -model TEXT   model line of the home page (default \"XY-203dpi ZPL\")\n"
               "  -printer      serve the pages under /printer, with a redirect from /\n"
               "  -status CODE  answer every request with this status\n",
               prog);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  qsim::SimOptions o;
  int port = 9100;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last matches no branch, so it ends in the usage text
    // instead of reading past argv.
    const bool hasNext = i + 1 < argc;
    if (a == "-port" && hasNext)
      port = std::atoi(argv[++i]);
    else if (a == "-model" && hasNext)
      o.model = argv[++i];
    else if (a == "-printer")
      o.underPrinter = true;
    else if (a == "-status" && hasNext)
      o.status = std::atoi(argv[++i]);
    else
      return usage(argv[0]);
  }
  // atoi gives 0 for text that is not a number, so "-port abc" is refused here along with 0 and
  // 65536.
  if (port <= 0 || port > 65535) return usage(argv[0]);
  qsim::PrinterSim sim(o, static_cast<std::uint16_t>(port));
  std::printf("printer simulator on http://127.0.0.1:%d (model %s)\n", port, o.model.c_str());
  // run() holds this thread while serving, so without the flush a piped stdout could keep the
  // address line in its buffer.
  std::fflush(stdout);
  const std::string err = sim.run();
  std::fprintf(stderr, "%s\n", err.c_str());
  return 1;
}
