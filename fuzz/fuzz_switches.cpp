// The switch parser: words split at NUL bytes; a bad line always ends with the usage listing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/switches.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::vector<std::string> args{"prog"};
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  const auto out = qshell::parseCommandLine(args);
  const std::string usage = qshell::usageText("prog");
  if (out.kind == qshell::ParseOutcome::Run && !out.stderrText.empty()) std::abort();
  if (out.kind != qshell::ParseOutcome::Run && !out.stderrText.ends_with(usage)) std::abort();
  return 0;
}
