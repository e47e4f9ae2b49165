// Content-type sniffing for reply bodies sent without a type, after browsers' sniffing rules.
#pragma once

#include <string>
#include <string_view>

namespace qnet {

// Looks at up to the first 512 bytes of a body and names its media type.
std::string sniffContentType(std::string_view data);

} // namespace qnet
