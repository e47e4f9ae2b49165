// Status codes' reason phrases, as both the server's replies and the client's errors show them.
#pragma once

#include <string_view>

namespace qnet {

// The standard reason phrase of a status code (empty when it has none).
std::string_view statusText(int code);

} // namespace qnet
