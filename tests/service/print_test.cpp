// /print: intake rules (dev mode) run on the handler alone; the rest through the service against
// the printer simulator.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "printer-sim/sim.hpp"
#include "support/recorder.hpp"
#include "support/service_fixture.hpp"

using namespace qtest;

namespace {

class PrintTest : public ServiceTest {
protected:
  std::string job(std::string_view zpl = "^XA\\n^XZ", std::string_view prefix = "") {
    return fmt::format(R"({{"ip":"127.0.0.1","port":{},"prefix":"{}","zpl":"{}"}})", sim_.port(),
                       prefix, zpl);
  }
  void SetUp() override { ASSERT_TRUE(sim_.start().ok()); }
  qsim::PrinterSim sim_;
};

} // namespace

TEST_F(PrintTest, IntakeInDevMode) {
  const auto handler = serviceHandler({.settings = {}, .switches = {.debug = false, .dev = true}});
  struct Case {
    std::string method, body;
    int status;
    std::string reply;
  };
  const std::string ok = "{\"status\":\"ok\"}\n";
  const Case cases[] = {
      {"GET", "", 405, "POST required\n"},
      {"PUT", R"({"ip":"a","zpl":"b"})", 405, "POST required\n"},
      {"post", R"({"ip":"a","zpl":"b"})", 405, "POST required\n"},
      {"POST", "", 400, "Invalid JSON body\n"},
      {"POST", "null", 400, "Missing ip or zpl\n"},
      {"POST", "{}", 400, "Missing ip or zpl\n"},
      {"POST", R"({"ip":"a","zpl":""})", 400, "Missing ip or zpl\n"},
      {"POST", R"({"ip":"a","zpl":"b","port":80.0})", 400, "Invalid JSON body\n"},
      {"POST", R"({"ip":"a","zpl":"b","port":8e1})", 400, "Invalid JSON body\n"},
      {"POST", R"({"ip":"a","zpl":"b","port":"80"})", 400, "Invalid JSON body\n"},
      {"POST", R"({"ip":1,"zpl":"b"})", 400, "Invalid JSON body\n"},
      {"POST", R"({"IP":"a","ZPL":"  ","copies":3} {"x":1})", 200, ok},
      {"POST", R"({"ip":"a","zpl":"b","port":null})", 200, ok},
      {"POST", R"({"ip":"a","zpl":"b","port":-1})", 200, ok},
      {"POST", R"({"ip":"a","zpl":"b","port":70000})", 200, ok},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto r = record(handler, {.method = c.method, .target = "/print", .body = {c.body}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  }
  const auto lines = log_->waitFor(4);
  EXPECT_EQ(lines, (std::vector<std::string>{"[INFO]  [DEV] Print OK (fake) for a:80",
                                             "[INFO]  [DEV] Print OK (fake) for a:80",
                                             "[INFO]  [DEV] Print OK (fake) for a:-1",
                                             "[INFO]  [DEV] Print OK (fake) for a:70000"}));
  EXPECT_TRUE(sim_.received().empty());
}

TEST_F(PrintTest, PrinterTakesTheJob) {
  start();
  qsim::SimOptions o;
  o.underPrinter = true;
  sim_.setOptions(o);
  auto r = post("/print", job("^XA ~é\\n^XZ", "/printer"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  const auto got = sim_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/printer/zpl");
  EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded;charset=utf-8");
  EXPECT_EQ(got[0].body, "data=%5EXA+%7E%C3%A9%5EXZ&dev=R&oname=UNKNOWN&otype=ZPL&print=print&pw=");
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(got[0].body.size()));
  const std::string base = fmt::format("http://127.0.0.1:{}", sim_.port());
  EXPECT_EQ(log_->waitFor(2),
            (std::vector<std::string>{"[INFO]  Print request for " + base + "/printer ...",
                                      "[INFO]  Print OK for " + base}));
}

TEST_F(PrintTest, PrinterRefuses) {
  start();
  qsim::SimOptions o;
  o.status = 404;
  o.statusBody = std::string(150, 'a') + "é" + std::string(300, 'b');
  sim_.setOptions(o);
  auto r = post("/print", job());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Printer returned 404: " + o.statusBody.substr(0, 200) + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");

  o.status = 500;
  o.statusBody = std::string(199, 'c') + "é"; // the cut falls inside the character
  sim_.setOptions(o);
  r = post("/print", job());
  EXPECT_EQ(r.body, "Printer returned 500: " + std::string(199, 'c') + "\xC3\n");

  o.statusBody = "";
  sim_.setOptions(o);
  r = post("/print", job());
  EXPECT_EQ(r.body, "Printer returned 500: \n");
  // No error line for a refusal: only the request lines.
  for (const auto &l : log_->lines())
    EXPECT_TRUE(l.starts_with("[INFO]  Print request for ")) << l;
}

TEST_F(PrintTest, PrinterSilentOrUnreachable) {
  settings_.printTimeout = std::chrono::milliseconds(1000);
  start();
  qsim::SimOptions o;
  o.headDelay = std::chrono::seconds(60); // far beyond the limit
  sim_.setOptions(o);
  auto r = post("/print", job());
  EXPECT_EQ(r.status, 502);
  const std::string url = fmt::format("http://127.0.0.1:{}/zpl", sim_.port());
  const std::string cause =
      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  EXPECT_EQ(r.body, fmt::format("Print request failed: Post \"{}\": {}\n", url, cause));
  auto lines = log_->waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], fmt::format("[ERROR] Print POST failed: Post \"{}\": {}", url, cause));

  log_->clear();
  const auto refused = refusingPort();
  r = post("/print", fmt::format(R"({{"ip":"127.0.0.1","port":{},"zpl":"x"}})", refused));
  EXPECT_EQ(r.status, 502);
  const std::string failure = fmt::format(
      "Post \"http://127.0.0.1:{0}/zpl\": dial tcp 127.0.0.1:{0}: connect: connection refused",
      refused);
  EXPECT_EQ(r.body, "Print request failed: " + failure + "\n");
  lines = log_->waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[ERROR] Print POST failed: " + failure);

  r = post("/print", R"({"ip":"127.0.0.1","port":-1,"zpl":"x"})");
  EXPECT_EQ(r.body, "Print request failed: parse \"http://127.0.0.1:-1/zpl\": invalid port \":-1\" "
                    "after host\n");
  // Quoted up to the fragment; a password shown as "***".
  const std::pair<const char *, const char *> parseRows[] = {
      {R"({"ip":"[::1","port":9,"prefix":"#frag","zpl":"x"})",
       R"(parse "http://[::1:9": missing ']' in host)"},
      {R"({"ip":"u:secret@127.0.0.1","port":-1,"zpl":"x"})",
       R"(parse "http://u:***@127.0.0.1:-1/zpl": invalid port ":-1" after host)"},
  };
  for (const auto &[body, want] : parseRows) {
    log_->clear();
    r = post("/print", body);
    EXPECT_EQ(r.body, std::string("Print request failed: ") + want + "\n");
    lines = log_->waitFor(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], std::string("[ERROR] Print POST failed: ") + want);
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
  }
}

TEST_F(PrintTest, CredentialsInTheAddressAreSentButNeverShown) {
  start();
  auto r = post("/print", fmt::format(R"({{"ip":"admin:secret@127.0.0.1","port":{},"zpl":"x"}})",
                                      sim_.port()));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(sim_.received().size(), 1u);
  EXPECT_EQ(sim_.received()[0].header("Authorization"), "Basic YWRtaW46c2VjcmV0");
  const std::string shown = fmt::format("http://admin:***@127.0.0.1:{}", sim_.port());
  EXPECT_EQ(log_->waitFor(2),
            (std::vector<std::string>{"[INFO]  Print request for " + shown + " ...",
                                      "[INFO]  Print OK for " + shown}));
}

// The job is read up to the end of its JSON object: a body that breaks off after it still prints.
TEST_F(PrintTest, BodyCutAfterTheJobStillPrints) {
  start();
  const std::string body = job("^XA^XZ", "");
  RawConn c(port());
  c.send(fmt::format("POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                     body.size() + 50, body));
  c.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(sim_.received().size(), 1u);

  RawConn d(port()); // cut inside the object: not a job
  d.send("POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"ip\":\"a\",\"zpl\"");
  d.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  r = d.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Invalid JSON body\n");
}

// Jobs one after another on a kept-alive connection, the second right behind the first: each
// body is read up to its end and no further.
TEST_F(PrintTest, JobsBackToBackOnOneConnection) {
  start();
  const std::string body = job("^XA^XZ", "");
  const std::string request = fmt::format(
      "POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  RawConn c(port());
  c.send(request + request);
  for (int i = 0; i < 2; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  c.send(request);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(sim_.received().size(), 3u);
}
