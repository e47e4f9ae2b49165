// Texts from callers and peers that reach the log cannot split a record or forge one: every
// record is one line, its control bytes escaped.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <functional>

#include "support/raw_peer.hpp"
#include "support/service_fixture.hpp"

using namespace qtest;

namespace {

class LogTest : public ServiceTest {};

// A JSON text (the job's members carry the bytes through JSON escapes).
std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20)
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    else
      out.push_back(c);
  }
  return out + "\"";
}

// Query and path text: letters and digits as they are, every other byte escaped.
std::string percent(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0)
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

} // namespace

TEST_F(LogTest, CallerAndPeerTextsStayInOneRecord) {
  struct Control {
    std::string bytes;   // inside the text
    std::string written; // as the log shows it
  };
  const Control controls[] = {{"\r\n12:00:00 [INFO]  ", "\\r\\n12:00:00 [INFO]  "},
                              {"\n", "\\n"},
                              {"\r", "\\r"},
                              {"\x1b[2K", "\\x1b[2K"}};
  const std::uint16_t refused = refusingPort();
  // A peer whose answer has a malformed header line holding the control bytes.
  std::string peerLine;
  RawPeer peer([&](int, int, const std::string &) {
    RawPeer::Action a;
    a.reply = "HTTP/1.1 200 OK\r\nbad" + peerLine + "forged\r\n\r\n";
    a.close = true;
    return a;
  });

  struct Carrier {
    std::string name;
    qshell::Switches sw;
    std::function<void(const std::string &text)> send;
    std::string want; // the start of the record that carries the text
  };
  const Carrier carriers[] = {
      {"/check ip",
       {.debug = false, .dev = true},
       [&](const std::string &t) { get("/check?ip=a" + percent(t) + "forged"); },
       "[INFO]  [DEV] Check OK (fake) for a"},
      {"/print ip",
       {.debug = false, .dev = true},
       [&](const std::string &t) {
         post("/print", R"({"ip":)" + jsonText("a" + t + "forged") + R"(,"zpl":"^XA^XZ"})");
       },
       "[INFO]  [DEV] Print OK (fake) for a"},
      {"/print prefix",
       {},
       [&](const std::string &t) {
         post("/print", fmt::format(R"({{"ip":"127.0.0.1","port":{},"prefix":{},"zpl":"^XA^XZ"}})",
                                    refused, jsonText("/a" + t + "forged")));
       },
       fmt::format("[INFO]  Print request for http://127.0.0.1:{}/a", refused)},
      {"/proxy target",
       {},
       [&](const std::string &t) { get("/proxy?target=ftp://a" + percent(t) + "forged"); },
       "[ERROR] Rejected non-HTTP target: ftp://a"},
      {"OPTIONS path",
       {.debug = true, .dev = false},
       [&](const std::string &t) { request(port(), "OPTIONS", "/a" + percent(t) + "forged"); },
       "[DEBUG] OPTIONS /a"},
      {"peer header line",
       {},
       [&](const std::string &t) {
         peerLine = t;
         get(fmt::format("/check?ip=127.0.0.1&port={}", peer.port()));
       },
       fmt::format("[ERROR] Check failed for http://127.0.0.1:{}: ", peer.port())},
  };
  for (const auto &carrier : carriers) {
    start(carrier.sw);
    for (const auto &control : controls) {
      // A line feed ends a peer's header line: nothing after it is part of that line.
      if (carrier.name == "peer header line" && control.bytes.find('\n') != std::string::npos)
        continue;
      const std::string label = carrier.name + " " + control.written;
      log_->clear();
      carrier.send(control.bytes);
      const auto lines = log_->waitFor(1);
      ASSERT_FALSE(lines.empty()) << label;
      bool found = false;
      for (const auto &line : lines) {
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << label << ": " << line;
        if (line.starts_with(carrier.want) &&
            line.find(control.written + "forged") != std::string::npos)
          found = true;
      }
      EXPECT_TRUE(found) << label << ": " << ::testing::PrintToString(lines);
    }
  }
}
