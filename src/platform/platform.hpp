// platform/: everything that touches the operating system, and nothing else does. One small
// interface each, its implementations beside it in <name>_linux.cpp and <name>_windows.cpp
// (CMakeLists.txt picks the files of the system built for):
//   process.hpp      process setup: descriptor limit, allocator, console writes, local time
//   socket.hpp       what Asio does not say of sockets: a second handle, what an accept error means
//   loop_timer.hpp   a loop's own kernel timer, armed only while something waits
//   big_buffer.hpp   large buffers made ready in one go (huge pages, populated at once)
//   tls.hpp          client TLS sessions over memory, and the trusted roots they check against
//   lookup.hpp       name lookups off the event loops, and how the system reads numeric hosts
//   idna_lookup.hpp  international host names to their ASCII form (libidn2, IdnToAscii)
// Portable parts (asio.hpp, send_now.hpp, sweeper, the lookup pool) sit beside them. A macOS or
// Windows port implements these interfaces and nothing else. The folder uses only the standard
// library, Boost.Asio, base/result.hpp, OpenSSL's headers, libidn2 and the system's own.
#pragma once
