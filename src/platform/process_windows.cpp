#include "platform/process.hpp"

#include <windows.h>

#include <time.h>

#include <string>
#include <thread>

namespace qnet {

namespace {

void writeAll(DWORD which, std::string_view s) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode) != 0) {
    // A console shows UTF-16 whatever its code page: the banner's box characters and non-ASCII
    // log text come out right without changing the code page the user's window keeps.
    const int wide =
        MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (wide <= 0) return;
    std::wstring w(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), wide);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      DWORD n = 0;
      if (WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) == 0 ||
          n == 0)
        return;
      rest.remove_prefix(n);
    }
    return;
  }
  // Redirected to a file or a pipe: the UTF-8 bytes as they are, as on Linux.
  while (!s.empty()) {
    DWORD n = 0;
    if (WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) == 0 || n == 0) return;
    s.remove_prefix(n);
  }
}

} // namespace

// Windows has no per-process limit on sockets to raise (they are bounded by memory alone); the
// server's own cap on connections still holds.
void raiseDescriptorLimit() {}

unsigned usableProcessors() { return std::thread::hardware_concurrency(); }

// The C runtime's heap (the system's) keeps freed blocks in the process already.
void keepFreedMemory() {}

void writeOut(std::string_view text) { writeAll(STD_OUTPUT_HANDLE, text); }
const std::size_t kWholeWrite = 0;
void writeErr(std::string_view text) { writeAll(STD_ERROR_HANDLE, text); }

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

} // namespace qnet
