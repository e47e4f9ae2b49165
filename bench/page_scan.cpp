// Times the printer-page matchers on a normal page and on hostile pages of 4 MiB (patterns that
// make a backtracking matcher quadratic). Prints milliseconds per scan; no goal is checked here.
#include <chrono>
#include <cstdio>
#include <string>

#include "printer/page.hpp"

namespace {

// Repeats the scan until 300 ms have passed and returns the mean, so a fast scan is averaged over
// many runs: 100 runs in 301 ms give 3.01. The body runs before the clock is checked, so a scan
// slower than 300 ms still counts once and the divisor is never zero.
template <typename F> double msPerScan(const std::string &page, F scan) {
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  do {
    scan(page);
    ++runs;
  } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300));
  const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
  return d.count() / runs;
}

// Appends whole copies until the size is reached, so the result can run past it: 466034 copies of
// the 9-byte "1234567dp" make 4194306 bytes for a size of 4194304. An empty s would loop forever.
std::string repeat(const std::string &s, std::size_t size) {
  std::string out;
  while (out.size() < size)
    out += s;
  return out;
}

} // namespace

int main() {
  constexpr std::size_t kSize = 4u << 20;
  // What the matchers look for stands only at the very end, so each has to pass over the whole
  // filler first.
  const std::string normal =
      repeat("<p>Status: READY</p><a href=\"/settings\">Settings</a>\n", kSize - 64) +
      "<h1>Zebra Technologies\nZT410-300dpi ZPL</h1><img src=\"png/label.png\">";
  const struct {
    const char *name;
    std::string page;
  } pages[] = {
      {"normal 4 MiB page", normal},
      {"<h1 without end", repeat("<h1><h1 ", kSize)},
      {"<img without >", repeat("<img src=\"", kSize)},
      {"<img, src=\" without name", repeat("<img src=\"\" ", kSize)},
      {"sSsS without src", "<img " + repeat("sSsSsSsS", kSize)},
      {"digits without dpi", repeat("1234567dp", kSize)},
  };
  for (const auto &p : pages) {
    const double h =
        msPerScan(p.page, [](const std::string &s) { return qprinter::firstHeading(s); });
    const double i = msPerScan(p.page, [](const std::string &s) { return qprinter::imageName(s); });
    const double r =
        msPerScan(p.page, [](const std::string &s) { return qprinter::resolutionOf(s); });
    std::printf("%-28s heading %7.2f ms  image %7.2f ms  dpi %7.2f ms\n", p.name, h, i, r);
  }
}
