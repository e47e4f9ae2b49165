/*
 * Builds each log line completely before taking the lock, then hands it to the sink or to standard
 * output while holding it. The same lock guards replacing the sink, so a line goes wholly to the
 * old one or the new one.
 */
#include "proxy/shell/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace qshell {

bool debugEnabled = false;

namespace {

std::mutex logMutex;
std::function<void(std::string_view)> logSink;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return; // a failed write is ignored
    // A short write is continued with the rest; the caller still holds the lock, so no other log
    // line gets in between.
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace

void setLogSink(std::function<void(std::string_view)> sink) {
  const std::lock_guard lock(logMutex);
  logSink = std::move(sink);
}

std::string timeOfDay() {
  // localtime_r is costly (time zone lookups); one conversion per second per thread will do.
  thread_local std::time_t last = -1;
  thread_local char text[9] = {};
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  }
  return {text, 8};
}

void writeLogLine(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(10 + tag.size() + message.size());
  line += timeOfDay();
  line.push_back(' ');
  line += tag;
  line += message;
  if (line.back() != '\n') line.push_back('\n');
  // The sink runs under this lock, so it must not log or replace the sink itself: the mutex is not
  // recursive.
  const std::lock_guard lock(logMutex);
  if (logSink)
    logSink(line);
  else
    writeAll(1, line);
}

} // namespace qshell
