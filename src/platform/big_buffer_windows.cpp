#include "platform/big_buffer.hpp"

namespace qnet {

// The heap's large blocks come straight from the system's virtual memory, committed in one go:
// nothing to prepare beyond the reservation itself.
void reserveLarge(std::string &s, std::size_t n, bool /*populate*/) { s.reserve(n); }

} // namespace qnet
