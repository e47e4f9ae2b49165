// Path cleaning for routing: the one form of a request path that the routes are matched against.
#pragma once

#include <string>
#include <string_view>

namespace qnet {

// Leading "/" added, empty and "." segments removed, ".." removes the segment before it, a final
// "/" kept unless the path is just "/".
std::string cleanPath(std::string_view p);
// Whether cleanPath would return p unchanged (checked without building anything).
bool isCleanPath(std::string_view p);

} // namespace qnet
