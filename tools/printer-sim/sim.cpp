/*
 * Answers each request from a snapshot: handle() reads the body, records the request, copies the
 * options and picture under the mutex, then applies faults, redirects and page routing to those
 * copies. A preview POST registers an image name, and a later GET for that name uses it up. The
 * mutex guards the options, picture, request log and image names, because other threads may read
 * or replace them while the server runs. Both start() and run() open the listener before serving.
 */
#include "printer-sim/sim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <zlib.h>

#include "platform/asio.hpp"
#include <algorithm>

namespace qsim {

using qnet::Request;
using qnet::ResponseWriter;

// Returns the first match, ignoring case. A missing header and one with an empty value both give
// an empty string.
std::string Received::header(std::string_view name) const {
  for (const auto &[n, v] : headers)
    if (qnet::iequals(n, name)) return v;
  return {};
}

namespace {

// Writes the high byte first, as PNG requires: 812 becomes 00 00 03 2C.
void put32(std::string &s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts only the data, while the CRC covers type and data together, which is why they
// are joined in body first. An empty IEND thus has length 0 but still a CRC over its four type
// letters.
void chunk(std::string &png, const char *type, const std::string &data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = type;
  body += data;
  png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple hands back the error as a value, so a cancelled timer ends the wait without throwing.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

} // namespace

std::string blankLabelPNG(int width, int height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(width));
  put32(ihdr, static_cast<std::uint32_t>(height));
  // The explicit length 5 keeps the zero bytes; built from the bare literal, the string would end
  // after the first byte.
  ihdr += std::string("\x01\x00\x00\x00\x00", 5); // 1-bit greyscale, no interlace
  chunk(png, "IHDR", ihdr);
  // Eight pixels share a byte, rounded up: 812 dots need 102 bytes, the last holding 4 unused
  // bits.
  const std::size_t rowBytes = (static_cast<std::size_t>(width) + 7) / 8;
  std::string raw;
  raw.reserve((rowBytes + 1) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0'); // filter: none
    raw.append(rowBytes, '\xFF');
  }
  // len goes in as the buffer's capacity and comes back as the compressed size, so z is trimmed to
  // it before it becomes the IDAT data.
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  compress2(reinterpret_cast<Bytef *>(z.data()), &len, reinterpret_cast<const Bytef *>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  z.resize(len);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

PrinterSim::PrinterSim(SimOptions options, std::uint16_t port, std::vector<std::string> addresses)
    : opt_(std::move(options)) {
  png_ = blankLabelPNG(opt_.labelWidth, opt_.labelHeight);
  qnet::ServerOptions so;
  so.port = port;
  so.addresses = std::move(addresses);
  so.threads = 1;
  // The handler captures this, so the server must not outlive the object; server_ is the last
  // member and is therefore destroyed first.
  server_ = std::make_unique<qnet::Server>(
      so, [this](ResponseWriter &w, Request &r) { return handle(w, r); });
}

PrinterSim::~PrinterSim() { server_->stop(); }

qnet::Status PrinterSim::start() {
  if (auto st = server_->listen(); !st) return st;
  server_->start();
  return {};
}

std::string PrinterSim::run() {
  if (auto st = server_->listen(); !st) return st.error();
  return server_->run();
}

std::string PrinterSim::baseURL() const { return fmt::format("http://127.0.0.1:{}", port()); }

// Returns a copy taken under the lock, so the caller can walk it while new requests are being
// appended.
std::vector<Received> PrinterSim::received() const {
  const std::lock_guard lock(m_);
  return received_;
}

// Options and picture change under one lock, so a request never sees the new label size with the
// old picture. Requests that already took their copies finish with the old ones.
void PrinterSim::setOptions(SimOptions o) {
  const std::lock_guard lock(m_);
  opt_ = std::move(o);
  png_ = blankLabelPNG(opt_.labelWidth, opt_.labelHeight);
}

SimOptions PrinterSim::options() const {
  const std::lock_guard lock(m_);
  return opt_;
}

asio::awaitable<void> PrinterSim::handle(ResponseWriter &w, Request &r) {
  SimOptions o;
  std::string png;
  // The body is read before locking, and the lock's scope closes before the next co_await, so the
  // mutex is never held across a suspension.
  const std::string received = (co_await r.body.readAll()).data;
  {
    const std::lock_guard lock(m_);
    Received rec{r.method, r.target, {}, received};
    for (const auto &f : r.headers)
      rec.headers.emplace_back(f.name, f.value);
    received_.push_back(std::move(rec));
    o = opt_;
    png = png_;
  }
  // A plain prefix test on the full path: with underPrinter set, "/zpl" does not match
  // "/printer/zpl". Redirects do not depend on this flag.
  const bool faulty = o.faultPath.empty() || r.path.starts_with(o.faultPath);
  if (faulty) co_await pause(o.headDelay);
  if (faulty && o.status) {
    w.writeHeader(o.status);
    co_await w.write(o.statusBody);
    co_return;
  }

  const std::string prefix = o.underPrinter ? "/printer" : "";
  std::string body;
  std::string type = "text/html";
  if (r.path == "/" && o.redirects > 0) {
    // "/" → "/?hop=1" → … → the home page
    int hop = 0;
    if (r.rawQuery.starts_with("hop=")) hop = std::stoi(r.rawQuery.substr(4));
    // With redirects = 2, "/" leads to "/?hop=1", then "/?hop=2", where 2 < 2 fails and the
    // request falls through to the home page.
    if (hop < o.redirects) {
      w.header().set("Location", fmt::format("/?hop={}", hop + 1));
      w.writeHeader(302);
      co_return;
    }
  }
  // The end of a hop chain is exempt, so with both options set it gets the home page at "/" and
  // not one more redirect.
  if (r.path == "/" && o.underPrinter && !r.rawQuery.starts_with("hop=")) {
    w.header().set("Location", "/printer/");
    w.writeHeader(302);
    co_return;
  }
  if (r.path == prefix + "/" || r.path == "/" || (o.underPrinter && r.path == "/printer")) {
    const std::string heading =
        o.heading.empty() ? fmt::format("{}<BR>\n{}", o.maker, o.model) : o.heading;
    body = fmt::format("<HTML><HEAD><TITLE>{}</TITLE></HEAD><BODY>\n<H1>{}</H1>\n"
                       "<A HREF=\"{}/zpl\">ZPL</A></BODY></HTML>\n",
                       o.model, heading, prefix);
  } else if (r.path == prefix + "/zpl" && r.method == "POST") {
    // Both ampersands must be present, so the field counts only between two others, as in
    // "a=1&prev=preview&b=2". Any other POST gets the printed page.
    if (received.find("&prev=preview&") != std::string::npos) {
      std::string name;
      {
        const std::lock_guard lock(m_);
        // The name is relative, so a browser on "/printer/zpl" resolves it to
        // "/printer/png/label1.png" and one on "/zpl" to "/png/label1.png". It is registered even
        // when imageTag replaces the tag.
        name = fmt::format("png/label{}.png", nextImage_++);
        images_.push_back(name);
      }
      const std::string tag =
          o.imageTag.empty() ? fmt::format(R"(<IMG SRC="{}" ALT="label">)", name) : o.imageTag;
      body = fmt::format("<HTML><BODY><H2>Label preview</H2>\n{}\n</BODY></HTML>\n", tag);
    } else {
      body = "<HTML><BODY>Label printed</BODY></HTML>\n";
    }
  } else if (r.method == "GET" && r.path.starts_with(prefix + "/png/")) {
    // Drops the prefix and its slash, turning "/printer/png/label1.png" back into the
    // "png/label1.png" stored by the preview.
    const std::string name = r.path.substr(prefix.size() + 1);
    bool known = false;
    {
      const std::lock_guard lock(m_);
      auto it = std::find(images_.begin(), images_.end(), name);
      known = it != images_.end();
      if (known) images_.erase(it); // each rendered picture is fetched once
    }
    if (!known) {
      w.writeHeader(404);
      co_await w.write("<HTML><BODY>Not found</BODY></HTML>\n");
      co_return;
    }
    body = std::move(png);
    type = "image/png";
  } else {
    w.writeHeader(404);
    co_await w.write("<HTML><BODY>Not found</BODY></HTML>\n");
    co_return;
  }

  w.header().set("Content-Type", type);
  // The full length is declared but half is sent first: of 101 bytes, 50 go out and 51 remain. The
  // flush pushes that half out before the abort or the stall. If both faults are set, cutBody wins
  // and the stall is never reached.
  if (faulty && (o.cutBody || o.bodyStall.count() > 0)) {
    w.header().set("Content-Length", std::to_string(body.size()));
    const std::string_view half = std::string_view(body).substr(0, body.size() / 2);
    co_await w.write(half);
    co_await w.flush();
    if (o.cutBody) {
      w.abort();
      co_return;
    }
    co_await pause(o.bodyStall);
    co_await w.write(std::string_view(body).substr(half.size()));
    co_return;
  }
  co_await w.write(body);
}

} // namespace qsim
