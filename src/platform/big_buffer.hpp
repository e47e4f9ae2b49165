// Room for a large text (a label with pictures runs to tens of megabytes) made ready in one go:
// its pages are backed by huge pages where the system allows it and populated by one system call,
// rather than faulted in one 4 KiB page at a time as the bytes are first written.
#pragma once

#include <cstddef>
#include <string>

namespace qnet {

// Reserves `n` bytes of capacity in `s` (keeping its contents); for large sizes, prepares them.
// `populate` false: huge pages only, the memory is taken as it is written (for a size a caller
// merely declared, so that announcing 64 MiB and sending nothing costs nothing).
void reserveLarge(std::string &s, std::size_t n, bool populate = true);

} // namespace qnet
