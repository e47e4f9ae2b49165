// Handler steps that need no peer, run without sockets: the reply each refusal writes and the
// line it logs, and the recorder itself read back as a caller would.
#include <gtest/gtest.h>

#include "support/recorder.hpp"
#include "support/service_fixture.hpp"

using namespace qtest;

namespace {

const qshell::Context kDev{.settings = {}, .switches = {.debug = false, .dev = true}};

} // namespace

TEST(HandlerSteps, PreviewIntake) {
  const auto handler = serviceHandler(kDev);
  struct Case {
    std::string method;
    std::vector<std::string> body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"GET", {}, 405, "POST required\n"},
      {"POST", {}, 400, "Invalid JSON body\n"},
      {"POST", {R"({"ip":"a",)", R"("zpl")"}, 400, "Invalid JSON body\n"},
      {"POST", {R"({"ip":"a",)", R"("zpl":""})"}, 400, "Missing ip or zpl\n"},
      {"POST", {"[]"}, 400, "Invalid JSON body\n"},
  };
  LogCapture log;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method + " " + ::testing::PrintToString(c.body));
    const auto r = record(handler, {.method = c.method, .target = "/preview", .body = c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(r.complete);
  }
  EXPECT_TRUE(log.lines().empty()); // the intake logs nothing
}

// The job is read up to the end of its first value: a body that fails after it still holds one;
// one that fails before it does not.
TEST(HandlerSteps, PrintBodyFailingAfterTheJob) {
  const auto handler = serviceHandler(kDev);
  LogCapture log;
  auto r = record(handler, {.method = "POST",
                            .target = "/print",
                            .body = {R"({"ip":"a",)", R"("zpl":"b"} )"},
                            .bodyFailure = "unexpected EOF"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  r = record(handler, {.method = "POST",
                       .target = "/print",
                       .body = {R"({"ip":"a",)"},
                       .bodyFailure = "unexpected EOF"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid JSON body\n");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO]  [DEV] Print OK (fake) for a:80"});
}

TEST(HandlerSteps, ProxyCallerBodyFails) {
  const auto handler = serviceHandler({});
  LogCapture log;
  const auto r = record(handler, {.method = "POST",
                                  .target = "/proxy?target=http://127.0.0.1:9/",
                                  .body = {"0123"},
                                  .bodyFailure = "malformed chunked encoding"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed to read request body\n");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[INFO]  Request to Zebra 127.0.0.1:40000 ...");
  EXPECT_EQ(lines[1], "[ERROR] Failed to read body: malformed chunked encoding");
}

// A reply past 2048 bytes goes out chunked; the recorder joins the chunks back.
TEST(HandlerSteps, RecorderReadsChunkedReplies) {
  const std::string big(5000, 'x');
  const qnet::Handler handler = [&](qnet::ResponseWriter &w,
                                    qnet::Request &) -> asio::awaitable<void> {
    w.header().set("Content-Type", "text/plain");
    co_await w.write(big);
    co_await w.write("end");
  };
  const auto r = record(handler, {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body, big + "end");
  EXPECT_TRUE(r.complete);
}
