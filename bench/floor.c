/* The start-up floor: a process that only listens on 127.0.0.1:8900 and answers one request
 * with the same 16-byte body as /health. The bench times exec -> first answer for it and for
 * the service side by side. */
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
  static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Content-Length: 16\r\n\r\n{\"status\":\"ok\"}\n";
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(8900),
                          .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  int one = 1, s = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, (struct sockaddr *)&a, sizeof a) || listen(s, 128)) return 1;
  char buf[4096];
  for (;;) {
    int c = accept(s, 0, 0);
    if (c < 0) continue;
    if (read(c, buf, sizeof buf) > 0 && write(c, reply, sizeof reply - 1) < 0) return 1;
    close(c);
  }
}
