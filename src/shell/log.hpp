// The console log: one stream of lines "HH:MM:SS [TAG]   message" on standard output, each
// written whole in one write(2), so lines appear at once even through a pipe, and never mixed
// (threads take turns only for a line one write could not keep whole).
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

// Writes "HH:MM:SS " + tag + message (+ "\n" unless it already ends with one), the message's
// control bytes escaped (see appendLogMessage), so that each record is one line.
void writeLogLine(std::string_view tag, std::string_view message);
// The same with the message formatted from `format` and `args` (into a buffer the thread keeps,
// so that a usual line allocates nothing).
void writeLogLine(std::string_view tag, fmt::string_view format, fmt::format_args args);

// Appends a message and the record's end to `line`: a line feed that ends the message is the
// record's end (one is added when there is none); every other line feed, carriage return, other
// control byte and DEL inside it is escaped as \n, \r or \xNN. Printable text, bytes of 0x80 and
// above included, is appended as it is.
void appendLogMessage(std::string &line, std::string_view message);

// The fatal line and the server's own diagnostics: time prefix, no tag.
inline void logPlain(std::string_view message) { writeLogLine({}, message); }

template <typename... Args> void logDebug(fmt::format_string<Args...> format, Args &&...args) {
  if (!debugEnabled) return; // nothing is formatted while debug is off
  writeLogLine("[DEBUG] ", fmt::string_view(format), fmt::make_format_args(args...));
}

template <typename... Args> void logInfo(fmt::format_string<Args...> format, Args &&...args) {
  writeLogLine("[INFO]  ", fmt::string_view(format), fmt::make_format_args(args...));
}

template <typename... Args> void logError(fmt::format_string<Args...> format, Args &&...args) {
  writeLogLine("[ERROR] ", fmt::string_view(format), fmt::make_format_args(args...));
}

// The local time of day as HH:MM:SS.
std::string timeOfDay();

} // namespace qshell
