// /preview through the service: the printer path against the simulator, the dev path against a
// local HTTPS renderer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "printer-sim/sim.hpp"
#include "support/service_fixture.hpp"
#include "support/tls_peer.hpp"

using namespace qtest;

namespace {

class PreviewTest : public ServiceTest {
protected:
  void SetUp() override { ASSERT_TRUE(sim_.start().ok()); }
  std::string job(std::string_view zpl = "^XA^XZ") const {
    return fmt::format(R"({{"ip":"127.0.0.1","port":{},"zpl":"{}"}})", sim_.port(), zpl);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", sim_.port()); }
  qsim::PrinterSim sim_;
};

} // namespace

TEST_F(PreviewTest, PictureStreamed) {
  start({.debug = true, .dev = false});
  qsim::SimOptions o;
  o.labelWidth = 4000; // a picture well over 2048 bytes
  o.labelHeight = 8000;
  sim_.setOptions(o);
  const std::string png = qsim::blankLabelPNG(4000, 8000);
  ASSERT_GT(png.size(), 2048u);
  auto r = post("/preview", job());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, png);
  const auto got = sim_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "data=%5EXA%5EXZ&dev=R&oname=UNKNOWN&otype=ZPL&prev=preview&pw=");
  EXPECT_EQ(got[1].target, "/png/label1.png");
  const auto lines = log_->waitFor(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[INFO]  Preview request for " + base() + " ...");
  EXPECT_EQ(lines[1], "[DEBUG] POST " + base() + "/zpl");
  EXPECT_TRUE(lines[2].starts_with("[DEBUG] Preview HTML response: <HTML>"));
  EXPECT_EQ(lines[3], "[DEBUG] GET " + base() + "/png/label1.png");
  EXPECT_EQ(lines[4], "[INFO]  Preview OK for " + base());
}

TEST_F(PreviewTest, CredentialsInTheAddressAreSentButNeverShown) {
  start({.debug = true, .dev = false});
  auto r = post("/preview", fmt::format(R"({{"ip":"admin:secret@127.0.0.1","port":{},"zpl":"x"}})",
                                        sim_.port()));
  EXPECT_EQ(r.status, 200);
  const auto got = sim_.received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto &g : got)
    EXPECT_EQ(g.header("Authorization"), "Basic YWRtaW46c2VjcmV0");
  const std::string shown = fmt::format("http://admin:***@127.0.0.1:{}", sim_.port());
  const auto lines = log_->waitFor(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[INFO]  Preview request for " + shown + " ...");
  EXPECT_EQ(lines[1], "[DEBUG] POST " + shown + "/zpl");
  EXPECT_EQ(lines[3], "[DEBUG] GET " + shown + "/png/label1.png");
  EXPECT_EQ(lines[4], "[INFO]  Preview OK for " + shown);
}

TEST_F(PreviewTest, FailureRows) {
  struct Case {
    qsim::SimOptions opt;
    std::string reply;
    std::string errorLine; // after the request line, empty for none
    std::chrono::milliseconds limit{15000};
  };
  auto opts = [](auto f) {
    qsim::SimOptions o;
    f(o);
    return o;
  };
  const std::string longBody(300, 'e');
  const Case cases[] = {
      {opts([&](auto &o) {
         o.status = 500;
         o.statusBody = longBody;
       }),
       "Printer returned 500: " + longBody.substr(0, 200), ""},
      {opts([](auto &o) {
         o.faultPath = "/zpl";
         o.cutBody = true;
       }),
       "Failed to read printer response", ""},
      {opts([](auto &o) { o.imageTag = "<img src='png/x.png'>"; }),
       "Could not parse image name from printer response",
       "[ERROR] No image name found in HTML response"},
      {opts([](auto &o) {
         o.faultPath = "/png";
         o.status = 404;
       }),
       "PNG request returned 404", ""},
      {opts([](auto &o) {
         o.faultPath = "/png";
         o.headDelay = std::chrono::seconds(60);
       }),
       "Failed to fetch PNG: Get \"{base}/png/label4.png\": context deadline exceeded "
       "(Client.Timeout exceeded while awaiting headers)",
       "", std::chrono::milliseconds(1000)},
      // A small picture cut short: nothing reached the caller yet, so the caller gets the error.
      {opts([](auto &o) {
         o.faultPath = "/png";
         o.cutBody = true;
       }),
       "Failed to fetch PNG: unexpected EOF",
       "[ERROR] Preview image transfer failed for {base}: unexpected EOF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    settings_.printTimeout = c.limit;
    start();
    sim_.setOptions(c.opt);
    log_->clear();
    auto r = post("/preview", job());
    std::string want = c.reply;
    if (auto p = want.find("{base}"); p != std::string::npos) want.replace(p, 6, base());
    EXPECT_EQ(r.status, 502) << c.reply;
    EXPECT_EQ(r.body, want + "\n");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    // The error line, where there is one, follows the reply.
    const std::size_t want_lines = c.errorLine.empty() ? 1 : 2;
    const auto lines = log_->waitFor(want_lines);
    ASSERT_EQ(lines.size(), want_lines) << c.reply;
    if (want_lines == 2) {
      std::string wantLine = c.errorLine;
      if (auto p = wantLine.find("{base}"); p != std::string::npos) wantLine.replace(p, 6, base());
      EXPECT_EQ(lines[1], wantLine);
    }
  }
}

TEST_F(PreviewTest, PictureCutAfterHeadEndsTheConnection) {
  start();
  qsim::SimOptions o;
  o.labelWidth = 4000;
  o.labelHeight = 8000;
  o.faultPath = "/png";
  o.cutBody = true;
  sim_.setOptions(o);
  RawConn c(port());
  const std::string body = job();
  c.send(fmt::format("POST /preview HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->complete); // no last chunk: the caller sees an incomplete transfer
  const auto lines = log_->waitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[ERROR] Preview image transfer failed for " + base() + ": unexpected EOF");
}

TEST_F(PreviewTest, DevPathThroughRenderer) {
  std::mutex m;
  TlsRequest seen;
  int status = 200;
  const std::string png = qsim::blankLabelPNG(4000, 8000);
  TlsPeer renderer([&](const TlsRequest &r) {
    const std::lock_guard lock(m);
    seen = r;
    const std::string body = status == 200 ? png : "ERROR: bad ZPL";
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body);
  });
  settings_.rendererURL =
      fmt::format("https://127.0.0.1:{}/v1/printers/8dpmm/labels/4x6/0/", renderer.port());
  settings_.caFile = renderer.caFile();
  start({.debug = false, .dev = true});
  auto r =
      post("/preview", R"({"ip":"10.0.0.9","zpl":" ^XA\t^FO~\r\n^XZ \n","prefix":"/printer"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  EXPECT_EQ(r.body, png);
  {
    const std::lock_guard lock(m);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/printers/8dpmm/labels/4x6/0/");
    EXPECT_EQ(seen.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.body, "^XA^FO~^XZ");
    status = 400;
  }
  r = post("/preview", R"({"ip":"10.0.0.9","zpl":"^XA"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Labelary returned 400: ERROR: bad ZPL\n");
  EXPECT_EQ(request(port(), "GET", "/preview").status, 405);
  // The renderer path logs only its first line, on success and on refusal alike.
  const std::string dev = "[INFO]  [DEV] Preview via Labelary for 10.0.0.9:80";
  EXPECT_EQ(log_->waitFor(2), (std::vector<std::string>{dev, dev}));
  EXPECT_TRUE(sim_.received().empty());
}

TEST_F(PreviewTest, DevPathUntrustedRenderer) {
  TlsPeer renderer([](const TlsRequest &) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  settings_.rendererURL = fmt::format("https://127.0.0.1:{}/v1/", renderer.port());
  start({.debug = false, .dev = true}); // system roots only: the test certificate is not trusted
  auto r = post("/preview", R"({"ip":"x","zpl":"^XA"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(
      fmt::format("Labelary request failed: Post \"https://127.0.0.1:{}/v1/\": ", renderer.port())))
      << r.body;
}
