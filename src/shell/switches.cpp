/*
 * Turns the program's words into an outcome that holds the switches, or the text to show the user
 * instead. The scan starts at the second word, splits each switch into a name and an optional
 * value, and writes into the outcome as it goes. Help and a wrong word both end it at once with
 * the usage listing.
 */
#include "shell/switches.hpp"

#include <fmt/format.h>

#include "base/result.hpp"
#include "base/text.hpp"

namespace qshell {

namespace {

qnet::Result<bool> parseBool(const std::string &v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return qnet::fail("parse error");
}

} // namespace

std::string usageText(const std::string &program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -debug\n    \tEnable debug logging (show headers, health checks)\n"
      "  -dev\n    \tDev mode: all endpoints respond OK without contacting printers\n",
      program);
}

ParseOutcome parseCommandLine(const std::vector<std::string> &args) {
  ParseOutcome out;
  const std::string program = args.empty() ? std::string() : args[0];
  // Switches read before the wrong word stay set in the outcome, so kind has to be looked at
  // first.
  auto bad = [&](const std::string &line) {
    out.kind = ParseOutcome::Bad;
    out.stderrText = line + "\n" + usageText(program);
    return out;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string &word = args[i];
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) break; // "--" ends the switches
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return bad(fmt::format("bad flag syntax: {}", word));
    std::optional<std::string> value;
    // The value is copied out before the name is cut: "--dev=0" gives the name "dev" and the value
    // "0".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    bool *target = nullptr;
    if (name == "debug")
      target = &out.switches.debug;
    else if (name == "dev")
      target = &out.switches.dev;
    if (!target) {
      if (name == "h" || name == "help") {
        out.kind = ParseOutcome::Help;
        out.stderrText = usageText(program);
        return out;
      }
      return bad(fmt::format("flag provided but not defined: -{}", name));
    }
    // A value counts only when joined by "=": with "-debug false" the switch goes on, and the scan
    // then stops at "false".
    if (!value) {
      *target = true;
      continue;
    }
    const auto b = parseBool(*value);
    if (!b)
      return bad(fmt::format("invalid boolean value {} for -{}: {}", qnet::quote(*value), name,
                             b.error()));
    *target = *b;
  }
  return out;
}

} // namespace qshell
