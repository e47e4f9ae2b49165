// /check through the service against the printer simulator.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "printer-sim/sim.hpp"
#include "support/service_fixture.hpp"

using namespace qtest;

namespace {

class CheckTest : public ServiceTest {
protected:
  void SetUp() override { ASSERT_EQ(sim_.start(), ""); }
  Reply check(std::string_view extra = "") {
    return get(fmt::format("/check?ip=127.0.0.1&port={}{}", sim_.port(), extra));
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", sim_.port()); }
  qsim::PrinterSim sim_;
};

} // namespace

TEST_F(CheckTest, Identified) {
  start({.debug = true, .dev = false});
  auto r = check();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.body, R"j({"model":"ZTC ZD420-203dpi ZPL","ok":true,"prefix":"","resolution":203})j"
                    "\n");
  const auto lines = log_->waitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[INFO]  Checking printer at " + base() + " ...");
  EXPECT_TRUE(lines[1].starts_with("[DEBUG] Check response from " + base() + ": <HTML>"));
  EXPECT_EQ(lines[2],
            "[INFO]  Printer OK: model=ZTC ZD420-203dpi ZPL, resolution=203, prefix=\"\"");

  qsim::SimOptions o;
  o.underPrinter = true;
  o.model = "ZTC ZT410-300dpi ZPL";
  sim_.setOptions(o);
  EXPECT_EQ(check().body,
            R"j({"model":"ZTC ZT410-300dpi ZPL","ok":true,"prefix":"/printer","resolution":300})j"
            "\n");
}

TEST_F(CheckTest, Outcomes) {
  settings_.checkTimeout = std::chrono::milliseconds(400);
  start();
  struct Case {
    qsim::SimOptions opt;
    std::string want;
  };
  qsim::SimOptions notZebra;
  notZebra.heading = "Acme Label Writer";
  qsim::SimOptions missingPage; // a 404 page whose heading names Zebra still identifies
  missingPage.status = 404;
  missingPage.statusBody = "<h1>Zebra Technologies\nZQ-300dpi</h1>";
  qsim::SimOptions nine;
  nine.redirects = 9;
  qsim::SimOptions slowBody;
  slowBody.bodyStall = std::chrono::milliseconds(2000);
  const Case cases[] = {
      {notZebra,
       R"j({"error":"Not a Zebra printer (no Zebra signature in response)","ok":false})j"},
      {missingPage, R"({"model":"ZQ-300dpi","ok":true,"prefix":"","resolution":300})"},
      {nine, R"({"model":"ZTC ZD420-203dpi ZPL","ok":true,"prefix":"","resolution":203})"},
      {slowBody, R"({"error":"Failed to read response","ok":false})"},
  };
  for (const auto &c : cases) {
    sim_.setOptions(c.opt);
    EXPECT_EQ(check().body, c.want + "\n");
  }
  qsim::SimOptions ten;
  ten.redirects = 10;
  sim_.setOptions(ten);
  EXPECT_EQ(
      check().body,
      fmt::format(
          R"j({{"error":"Cannot reach printer: Get \"{}/?hop=10\": stopped after 10 redirects","ok":false}})j",
          base()) +
          "\n");
  log_->clear();
  EXPECT_EQ(
      get("/check?ip=127.0.0.1&port=1").body,
      R"j({"error":"Cannot reach printer: Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused","ok":false})j"
      "\n");
  EXPECT_EQ(log_->waitFor(2),
            (std::vector<std::string>{
                "[INFO]  Checking printer at http://127.0.0.1:1 ...",
                "[ERROR] Check failed for http://127.0.0.1:1: Get \"http://127.0.0.1:1/\": dial "
                "tcp 127.0.0.1:1: connect: connection refused"}));
}

TEST_F(CheckTest, QueryAndPortRules) {
  start({.debug = false, .dev = true});
  EXPECT_EQ(get("/check").body, R"j({"error":"missing ip parameter","ok":false})j"
                                "\n");
  EXPECT_EQ(get("/check?ip=&ip=x").body, R"j({"error":"missing ip parameter","ok":false})j"
                                         "\n");
  EXPECT_EQ(get("/check?IP=x").body, R"j({"error":"missing ip parameter","ok":false})j"
                                     "\n");
  EXPECT_EQ(get("/check?ip=10.0.0.5").body,
            R"j({"model":"DEV-10.0.0.5-203dpi","ok":true,"prefix":"","resolution":203})j"
            "\n");
  for (const char *q : {"port=", "port=x", "port=1%202", "port=1.5", "port=99999999999999999999"})
    get(fmt::format("/check?ip=a&{}", q));
  get("/check?ip=a&port=0");
  get("/check?ip=a&port=%2B9");
  get("/check?ip=a&port=-5");
  const auto lines = log_->waitFor(9);
  const std::vector<std::string> want = {
      "[INFO]  [DEV] Check OK (fake) for 10.0.0.5:80", "[INFO]  [DEV] Check OK (fake) for a:80",
      "[INFO]  [DEV] Check OK (fake) for a:80",        "[INFO]  [DEV] Check OK (fake) for a:80",
      "[INFO]  [DEV] Check OK (fake) for a:80",        "[INFO]  [DEV] Check OK (fake) for a:80",
      "[INFO]  [DEV] Check OK (fake) for a:0",         "[INFO]  [DEV] Check OK (fake) for a:9",
      "[INFO]  [DEV] Check OK (fake) for a:-5"};
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(sim_.received().empty());
}

TEST_F(CheckTest, NegativePortIsAParseError) {
  start();
  EXPECT_EQ(
      get("/check?ip=127.0.0.1&port=-1").body,
      R"j({"error":"Cannot reach printer: parse \"http://127.0.0.1:-1/\": invalid port \":-1\" after host","ok":false})j"
      "\n");
}
