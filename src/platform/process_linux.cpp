#include "platform/process.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

namespace qnet {

namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A pipe or terminal may take only part: the loop goes on from the first byte left.
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace

unsigned usableProcessors() {
  // One system call; the standard library's count reads a file of the system's (three, and a
  // path lookup, at every start), and counts processors this process may be kept off.
  cpu_set_t set;
  CPU_ZERO(&set);
  // (More processors than a set holds, or a sandbox that refuses the call: the system's count.)
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&set));
}

void raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// 64 << 20 is 64 MiB: free memory at the heap's top is given back only beyond that.
void keepFreedMemory() { mallopt(M_TRIM_THRESHOLD, 64 << 20); }

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }
const std::size_t kWholeWrite = PIPE_BUF;
void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

} // namespace qnet
