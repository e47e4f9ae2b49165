// Storage shared by one loop's connections: a request takes one for its head or its reply and
// gives it back when done, so the few in use at a time stay in the processor's cache however many
// connections are open, and a warm loop serves a usual request without allocating. Used by its
// loop only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qnet {

// `heldBytes(const T &)` (found beside T) tells how much memory a storage holds.
template <typename T> class StoragePool {
public:
  std::unique_ptr<T> take() {
    if (free_.empty()) return std::make_unique<T>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  // A storage that grew past what a usual request needs (a relayed page's many headers, a large
  // head) is let go rather than kept for a small one.
  void give(std::unique_ptr<T> s) {
    if (s && free_.size() < kKept && heldBytes(*s) <= kKeptBytes) free_.push_back(std::move(s));
  }
  [[nodiscard]] std::size_t kept() const { return free_.size(); }
  static constexpr std::size_t kKeptBytes = 32 << 10;

private:
  static constexpr std::size_t kKept = 64;
  std::vector<std::unique_ptr<T>> free_;
};

} // namespace qnet
