// The console log: one stream of lines "HH:MM:SS [TAG]   message" on standard output, each
// written whole in one write(2) under a lock, so lines appear at once even through a pipe.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace qshell {

// Set once at start-up, before the listener opens; read without a lock afterwards.
extern bool debugEnabled;

// Where finished lines go: file descriptor 1 unless a test captures them.
void setLogSink(std::function<void(std::string_view line)> sink);

// Writes "HH:MM:SS " + tag + message (+ "\n" unless it already ends with one).
void writeLogLine(std::string_view tag, std::string_view message);

// The fatal line and the server's own diagnostics: time prefix, no tag.
inline void logPlain(std::string_view message) { writeLogLine({}, message); }

template <typename... Args> void logDebug(fmt::format_string<Args...> format, Args &&...args) {
  if (!debugEnabled) return; // nothing is formatted while debug is off
  writeLogLine("[DEBUG] ", fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args> void logInfo(fmt::format_string<Args...> format, Args &&...args) {
  writeLogLine("[INFO]  ", fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args> void logError(fmt::format_string<Args...> format, Args &&...args) {
  writeLogLine("[ERROR] ", fmt::format(format, std::forward<Args>(args)...));
}

// The local time of day as HH:MM:SS.
std::string timeOfDay();

} // namespace qshell
