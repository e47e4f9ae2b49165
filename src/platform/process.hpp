// Process setup and the console: what the programs ask of the operating system around serving.
#pragma once

#include <ctime>
#include <string_view>

namespace qnet {

// More descriptors let more connections stay open: raises the soft limit to the hard one.
void raiseDescriptorLimit();

// Bodies come and go in pieces: keeps freed memory in the process rather than handing pages back
// to the system after each request (faulting them in again made relays several times slower).
void keepFreedMemory();

// Writes all of `text` to standard output (or error). A failed write is dropped: there is
// nowhere left to report it.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// `t` in the local time zone (thread-safe).
std::tm localTime(std::time_t t);

} // namespace qnet
