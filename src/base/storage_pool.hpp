// Storage shared by one loop's requests: a request takes one (for its head, its reply, the
// fields of the answer it relays) and gives it back when done, so the few in use at a time stay in
// the processor's cache however many connections are open, and a warm loop serves a usual request
// without allocating. Used by its loop only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qnet {

// `heldBytes(const T &)` (found beside T) tells how much memory a storage holds.
template <typename T> class StoragePool {
  struct GiveBack {
    StoragePool *pool;
    void operator()(T *s) const { pool->give(std::unique_ptr<T>(s)); }
  };

public:
  // A storage, given back to the pool when the handle lets go of it.
  using Held = std::unique_ptr<T, GiveBack>;

  Held take() {
    if (free_.empty()) return Held(new T(), GiveBack{this});
    T *s = free_.back().release();
    free_.pop_back();
    return Held(s, GiveBack{this});
  }
  [[nodiscard]] std::size_t kept() const { return free_.size(); }
  static constexpr std::size_t kKeptBytes = 32 << 10;

private:
  // A storage that grew past what a usual request needs (a relayed page's many headers, a large
  // head) is let go rather than kept for a small one.
  void give(std::unique_ptr<T> s) {
    if (free_.size() < kKept && heldBytes(*s) <= kKeptBytes) free_.push_back(std::move(s));
  }

  static constexpr std::size_t kKept = 64;
  std::vector<std::unique_ptr<T>> free_;
};

} // namespace qnet
