// A stand-in for quorbanelle-proxy.exe, to try the launcher and the installer under Wine before
// (or without) the real service's Windows build. What it does comes from QSTANDIN, which the
// launcher passes on with the rest of its environment:
//   serve (or unset)  prints a line, answers every request on 127.0.0.1:8900 with the status
//                     reply and logs it; a taken port prints a fatal line and exits 1
//   exit:N            prints a line and exits with status N
//   spam:N            prints N lines of 100 bytes, then exits 0
//   wait              prints a line and waits until it is ended
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const char *mode = std::getenv("QSTANDIN");
  const std::string m = mode != nullptr ? mode : "serve";
  if (m.rfind("exit:", 0) == 0) {
    std::printf("stand-in: exiting with status %s\n", m.c_str() + 5);
    return std::atoi(m.c_str() + 5);
  }
  if (m == "wait") {
    std::printf("stand-in: waiting\n");
    Sleep(INFINITE);
  }
  if (m.rfind("spam:", 0) == 0) {
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16); // pieces of 64 KiB, as a busy service writes
    const int n = std::atoi(m.c_str() + 5);
    for (int i = 0; i < n; ++i)
      std::printf("stand-in: line %08d %s\n", i, std::string(73, 'x').c_str());
    return 0;
  }
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&yes), sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8900);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::printf("stand-in: serving on 127.0.0.1:8900\n");
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
    std::printf("stand-in: [FATAL] cannot listen on 127.0.0.1:8900\n");
    return 1;
  }
  for (;;) {
    SOCKET c = accept(s, nullptr, nullptr);
    if (c == INVALID_SOCKET) continue;
    char buf[4096];
    const int n = recv(c, buf, sizeof buf - 1, 0);
    buf[n > 0 ? n : 0] = '\0';
    const char *eol = std::strstr(buf, "\r\n");
    std::printf("stand-in: [INFO]  %.*s\n", eol != nullptr ? static_cast<int>(eol - buf) : 0, buf);
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         "Content-Length: 16\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}\n";
    send(c, reply, sizeof reply - 1, 0);
    // The caller closes first, so that no TIME_WAIT is left on port 8900 to hold up the next
    // start (the port is opened without SO_REUSEADDR).
    while (recv(c, buf, sizeof buf, 0) > 0) {}
    closesocket(c);
  }
}
