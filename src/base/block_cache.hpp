// Memory blocks kept by one loop for an object it makes once per request and that is larger than
// what the allocator keeps per thread (glibc's per-thread cache ends at about 1 KiB): a warm loop
// then makes it without allocating. Blocks of the size last given back are kept, at most 64;
// others go back to the heap. Used by its loop only; it must outlive every block it handed out.
#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace qnet {

class BlockCache {
public:
  BlockCache() = default;
  BlockCache(const BlockCache &) = delete;
  BlockCache &operator=(const BlockCache &) = delete;
  ~BlockCache() {
    for (std::size_t i = 0; i < count_; ++i)
      ::operator delete(free_[i]);
  }

  void *take(std::size_t n) {
    if (n == size_ && count_ > 0) return free_[--count_];
    return ::operator new(n);
  }
  void give(void *p, std::size_t n) noexcept {
    if (count_ == 0) size_ = n;
    if (n == size_ && count_ < free_.size()) {
      free_[count_++] = p;
      return;
    }
    ::operator delete(p);
  }
  [[nodiscard]] std::size_t kept() const { return count_; }

private:
  std::array<void *, 64> free_{};
  std::size_t count_ = 0;
  std::size_t size_ = 0;
};

// An allocator drawing on a BlockCache (for std::allocate_shared).
template <typename T> struct CachedAllocator {
  using value_type = T;

  explicit CachedAllocator(BlockCache &c) noexcept : cache(&c) {}
  template <typename U>
  CachedAllocator(const CachedAllocator<U> &other) noexcept // NOLINT: rebinding is implicit
      : cache(other.cache) {}

  T *allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T *>(cache->take(n * sizeof(T)));
  }
  void deallocate(T *p, std::size_t n) noexcept { cache->give(p, n * sizeof(T)); }
  template <typename U> bool operator==(const CachedAllocator<U> &other) const noexcept {
    return cache == other.cache;
  }

  BlockCache *cache;
};

} // namespace qnet
