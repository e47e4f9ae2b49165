// The command line: the boolean switches -debug and -dev, help, and the diagnostics and usage
// listing users see when a word is wrong.
#pragma once

#include <string>
#include <vector>

namespace qshell {

struct Switches {
  bool debug = false;
  bool dev = false;
};

struct ParseOutcome {
  enum Kind { Run, Help, Bad } kind = Run;
  Switches switches;
  std::string stderrText; // diagnostic line (if any) and the usage listing
  [[nodiscard]] int exitStatus() const { return kind == Help ? 0 : 2; }
};

// args[0] is the program as it was started.
ParseOutcome parseCommandLine(const std::vector<std::string> &args);

std::string usageText(const std::string &program);

} // namespace qshell
