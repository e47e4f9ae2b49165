// Process setup and the console: what the programs ask of the operating system around serving.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace qnet {

// More descriptors let more connections stay open: raises the soft limit to the hard one.
void raiseDescriptorLimit();

// The processors this process may run on (Linux: its affinity mask; elsewhere the system's count),
// or 0 when that cannot be told.
unsigned usableProcessors();

// Bodies come and go in pieces: keeps freed memory in the process rather than handing pages back
// to the system after each request (faulting them in again made relays several times slower).
void keepFreedMemory();

// Writes all of `text` to standard output (or error). A failed write is dropped: there is
// nowhere left to report it.
void writeOut(std::string_view text);
void writeErr(std::string_view text);
// The longest text that writeOut puts out in one piece no other thread's write can split (a pipe
// takes up to PIPE_BUF bytes whole; a terminal or a file each write): threads need not take turns
// for such texts. None on Windows, where a console takes a text in pieces.
extern const std::size_t kWholeWrite;

// `t` in the local time zone (thread-safe).
std::tm localTime(std::time_t t);

} // namespace qnet
