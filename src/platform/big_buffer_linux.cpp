#include "platform/big_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace qnet {

namespace {
// Below this, faulting pages in as they are written costs little.
constexpr std::size_t kLarge = std::size_t{1} << 20;
constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

char *alignUp(char *p, std::uintptr_t a) {
  return p + (a - reinterpret_cast<std::uintptr_t>(p) % a) % a;
}
char *alignDown(char *p, std::uintptr_t a) { return p - reinterpret_cast<std::uintptr_t>(p) % a; }
} // namespace

void reserveLarge(std::string &s, std::size_t n, bool populate) {
  const std::size_t had = s.capacity();
  s.reserve(n);
  if (n < kLarge || s.capacity() == had) return;
  char *const begin = s.data() + s.size();
  char *const end = s.data() + s.capacity();
  // Whole huge pages inside the room, then every page of it (both are only advice: a kernel
  // without them, or memory the allocator shares, simply keeps faulting pages in as before).
  char *const hugeBegin = alignUp(begin, kHugePage);
  char *const hugeEnd = alignDown(end, kHugePage);
  if (hugeEnd > hugeBegin)
    madvise(hugeBegin, static_cast<std::size_t>(hugeEnd - hugeBegin), MADV_HUGEPAGE);
  char *const pageBegin = alignUp(begin, kPage);
  char *const pageEnd = alignDown(end, kPage);
  if (populate && pageEnd > pageBegin)
    madvise(pageBegin, static_cast<std::size_t>(pageEnd - pageBegin), MADV_POPULATE_WRITE);
}

} // namespace qnet
