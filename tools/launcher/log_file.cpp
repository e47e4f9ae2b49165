#include "launcher/log_file.hpp"

#include <system_error>

namespace qlaunch {

namespace fs = std::filesystem;

namespace {

// The file is never inherited: the service is started with inheritance on (for its output
// pipe), and a copy of this handle in it would keep the file from being moved aside.
std::FILE *openLog(const fs::path &p, bool truncate) {
#ifdef _WIN32
  return _wfopen(p.c_str(), truncate ? L"wbN" : L"abN");
#else
  return std::fopen(p.c_str(), truncate ? "wbe" : "abe");
#endif
}

} // namespace

fs::path RotatingLog::previousPath() const {
  fs::path p = path_;
  p += ".1";
  return p;
}

qnet::Status RotatingLog::open() {
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) return qnet::fail("cannot create " + path_.parent_path().string() + ": " + ec.message());
  out_.reset(openLog(path_, false));
  if (!out_) return qnet::fail("cannot open " + path_.string());
  const auto existing = fs::file_size(path_, ec);
  size_ = ec ? 0 : existing;
  return {};
}

qnet::Status RotatingLog::rotate() {
  out_.reset();
  std::error_code ec;
  fs::remove(previousPath(), ec);
  fs::rename(path_, previousPath(), ec);
  // Moved aside or not (the previous file held open by a viewer), the current file starts empty:
  // the bound holds either way.
  out_.reset(openLog(path_, true));
  size_ = 0;
  if (!out_) return qnet::fail("cannot open " + path_.string());
  return {};
}

qnet::Status RotatingLog::write(std::string_view bytes) {
  if (mustRotate(size_, bytes.size(), limit_)) {
    // The whole lines that still fit end this file; the rest begins the next one.
    const std::string_view room = bytes.substr(0, limit_ - std::min(size_, limit_));
    if (const auto cut = room.rfind('\n'); cut != std::string_view::npos) {
      if (auto st = append(bytes.substr(0, cut + 1)); !st) return st;
      bytes.remove_prefix(cut + 1);
    }
    if (auto st = rotate(); !st) return st;
  }
  return append(bytes);
}

qnet::Status RotatingLog::append(std::string_view bytes) {
  if (!out_) return qnet::fail("cannot write " + path_.string());
  const std::size_t done = std::fwrite(bytes.data(), 1, bytes.size(), out_.get());
  std::fflush(out_.get());
  size_ += done;
  if (done != bytes.size()) return qnet::fail("cannot write " + path_.string());
  return {};
}

} // namespace qlaunch
