// The service's output kept by the launcher: one file that never grows past its limit. A write
// that would take it past the limit ends the file with the whole lines that still fit, moves it
// aside as "<name>.1" (replacing the one before) and starts it anew with the rest, so at most two
// files of at most the limit each exist.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace qlaunch {

inline constexpr std::uintmax_t logLimit = std::uintmax_t{1} << 20;

// Whether `incoming` bytes must go to a fresh file rather than after `size` bytes. A file that
// is still empty takes any write, so a piece larger than the limit is kept whole.
constexpr bool mustRotate(std::uintmax_t size, std::uintmax_t incoming, std::uintmax_t limit) {
  return size > 0 && incoming > limit - std::min(size, limit);
}

class RotatingLog {
public:
  explicit RotatingLog(std::filesystem::path path, std::uintmax_t limit = logLimit)
      : path_(std::move(path)), limit_(limit) {}

  // Creates the folder if needed and appends to the file that is there.
  qnet::Status open();
  // Appends and flushes, rotating when the bytes would not fit.
  qnet::Status write(std::string_view bytes);

  [[nodiscard]] std::uintmax_t size() const { return size_; }
  [[nodiscard]] const std::filesystem::path &path() const { return path_; }
  [[nodiscard]] std::filesystem::path previousPath() const;

private:
  qnet::Status rotate();
  qnet::Status append(std::string_view bytes);

  std::filesystem::path path_;
  std::uintmax_t limit_;
  std::uintmax_t size_ = 0;
  struct Close {
    void operator()(std::FILE *f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> out_;
};

} // namespace qlaunch
