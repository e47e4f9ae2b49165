#include "shell/log.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace qshell {

bool debugEnabled = false;

namespace {

// Lines that go out whole in one write are written side by side (the loops do not wait for each
// other's system calls); a longer one, or one for a captured sink, is written alone.
std::shared_mutex logMutex;
std::function<void(std::string_view)> logSink;

// Bytes that could end a record early, move the cursor over it or drive a terminal. A tab is
// left as it is: it breaks no line and fakes no record, and texts that hold one read better so.
bool escaped(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7f;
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
    const std::tm tm = qnet::localTime(now);
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  }
  return {text, 8};
}

void appendLogMessage(std::string &line, std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1); // the record's own end
  // A C1 control (U+0080 to U+009F, two bytes in UTF-8) drives a terminal as C0 ones do.
  auto c1At = [&](std::size_t i) {
    return static_cast<unsigned char>(message[i]) == 0xc2 && i + 1 < message.size() &&
           static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(message[i + 1]) <= 0x9f;
  };
  // Most messages hold nothing to escape: they are appended in one piece.
  std::size_t i = 0;
  while (i < message.size() && !escaped(message[i]) && !c1At(i))
    ++i;
  line.append(message.substr(0, i));
  for (; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c1At(i)) {
      const auto c1 = static_cast<unsigned char>(message[++i]);
      line += "\\u00";
      qnet::appendHexByte(line, c1);
    } else if (!escaped(message[i])) {
      line.push_back(message[i]);
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += "\\x";
      qnet::appendHexByte(line, c);
    }
  }
  line.push_back('\n');
}

namespace {

// A thread's line and message buffers: reused from one line to the next, let go of once a long
// message (a page logged whole) has grown them past what usual lines need.
constexpr std::size_t kKeptBuffer = std::size_t{16} * 1024;

struct LineBuffers {
  std::string line;
  fmt::memory_buffer message;
};

LineBuffers &lineBuffers() {
  thread_local LineBuffers b;
  return b;
}

void finishLine(std::string_view tag, std::string_view message, std::string &line) {
  line.clear();
  line.reserve(10 + tag.size() + message.size());
  line += timeOfDay();
  line.push_back(' ');
  line += tag;
  appendLogMessage(line, message);
  if (line.size() <= qnet::kWholeWrite) {
    const std::shared_lock lock(logMutex);
    if (!logSink) {
      qnet::writeOut(line);
      return;
    }
  }
  const std::lock_guard lock(logMutex);
  if (logSink)
    logSink(line);
  else
    qnet::writeOut(line);
}

void trim(LineBuffers &b) {
  if (b.line.capacity() > kKeptBuffer) std::string().swap(b.line);
  if (b.message.capacity() > kKeptBuffer) b.message = fmt::memory_buffer();
}

} // namespace

void writeLogLine(std::string_view tag, std::string_view message) {
  LineBuffers &b = lineBuffers();
  finishLine(tag, message, b.line);
  trim(b);
}

void writeLogLine(std::string_view tag, fmt::string_view format, fmt::format_args args) {
  LineBuffers &b = lineBuffers();
  b.message.clear();
  fmt::vformat_to(fmt::appender(b.message), format, args);
  finishLine(tag, {b.message.data(), b.message.size()}, b.line);
  trim(b);
}

} // namespace qshell
