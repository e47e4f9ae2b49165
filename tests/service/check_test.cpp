// /check through the service against the printer simulator.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "printer-sim/sim.hpp"
#include "support/raw_peer.hpp"
#include "support/recorder.hpp"
#include "support/service_fixture.hpp"

using namespace qtest;

namespace {

class CheckTest : public ServiceTest {
protected:
  void SetUp() override { ASSERT_TRUE(sim_.start().ok()); }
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
  EXPECT_EQ(r.body, R"j({"model":"XY-203dpi ZPL","ok":true,"prefix":"","resolution":203})j"
                    "\n");
  const auto lines = log_->waitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[INFO]  Checking printer at " + base() + " ...");
  EXPECT_TRUE(lines[1].starts_with("[DEBUG] Check response from " + base() + ": <HTML>"));
  EXPECT_EQ(lines[2], "[INFO]  Printer OK: model=XY-203dpi ZPL, resolution=203, prefix=\"\"");

  qsim::SimOptions o;
  o.underPrinter = true;
  o.model = "XY-300dpi ZPL";
  sim_.setOptions(o);
  EXPECT_EQ(check().body,
            R"j({"model":"XY-300dpi ZPL","ok":true,"prefix":"/printer","resolution":300})j"
            "\n");
}

TEST_F(CheckTest, Outcomes) {
  struct Case {
    std::string name;
    qsim::SimOptions opt;
    std::string want;
    std::chrono::milliseconds limit{5000}; // long enough for ten hops on a busy machine
  };
  qsim::SimOptions notZebra;
  notZebra.heading = "Acme Label Writer";
  qsim::SimOptions missingPage; // a 404 page whose heading names Zebra still identifies
  missingPage.status = 404;
  missingPage.statusBody = "<h1>Zebra Technologies\nXY-300dpi</h1>";
  qsim::SimOptions nine;
  nine.redirects = 9;
  qsim::SimOptions ten;
  ten.redirects = 10;
  qsim::SimOptions slowBody; // the body stalls far beyond the limit
  slowBody.bodyStall = std::chrono::seconds(60);
  const Case cases[] = {
      {"not zebra", notZebra,
       R"j({"error":"Not a Zebra printer (no Zebra signature in response)","ok":false})j"},
      {"404 page", missingPage, R"({"model":"XY-300dpi","ok":true,"prefix":"","resolution":300})"},
      {"nine redirects", nine,
       R"({"model":"XY-203dpi ZPL","ok":true,"prefix":"","resolution":203})"},
      {"ten redirects", ten,
       R"j({"error":"Cannot reach printer: Get \"/?hop=10\": stopped after 10 redirects","ok":false})j"},
      {"body stalls", slowBody, R"({"error":"Failed to read response","ok":false})",
       std::chrono::milliseconds(1000)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    settings_.checkTimeout = c.limit;
    start();
    sim_.setOptions(c.opt);
    std::string want = c.want + "\n";
    if (auto p = want.find("{base}"); p != std::string::npos) want.replace(p, 6, base());
    EXPECT_EQ(check().body, want);
  }
  log_->clear();
  const std::string refused = fmt::format("127.0.0.1:{}", refusingPort());
  const std::string cause =
      fmt::format(R"(Get \"http://{0}/\": dial tcp {0}: connect: connection refused)", refused);
  EXPECT_EQ(get("/check?ip=127.0.0.1&port=" + refused.substr(10)).body,
            R"j({"error":"Cannot reach printer: )j" + cause +
                R"j(","ok":false})j"
                "\n");
  EXPECT_EQ(log_->waitFor(2),
            (std::vector<std::string>{
                fmt::format("[INFO]  Checking printer at http://{} ...", refused),
                fmt::format("[ERROR] Check failed for http://{}: Get \"http://{}/\": dial tcp {}: "
                            "connect: connection refused",
                            refused, refused, refused)}));
}

TEST_F(CheckTest, HostEscapesAreRefusedAtOnce) {
  start();
  EXPECT_EQ(
      get("/check?ip=%2541").body,
      R"j({"error":"Cannot reach printer: parse \"http://%41/\": invalid URL escape \"%41\"","ok":false})j"
      "\n");
}

TEST_F(CheckTest, AddressesWithCredentialsAndNames) {
  start({.debug = true, .dev = false});
  const auto p = sim_.port();
  // Credentials reach the printer as Basic authorization and never show.
  auto r = get(fmt::format("/check?ip=admin:secret@127.0.0.1&port={}", p));
  EXPECT_EQ(r.body, R"j({"model":"XY-203dpi ZPL","ok":true,"prefix":"","resolution":203})j"
                    "\n");
  ASSERT_FALSE(sim_.received().empty());
  EXPECT_EQ(sim_.received().back().header("Authorization"), "Basic YWRtaW46c2VjcmV0");
  const std::string shown = fmt::format("http://admin:***@127.0.0.1:{}", p);
  auto lines = log_->waitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[INFO]  Checking printer at " + shown + " ...");
  EXPECT_TRUE(lines[1].starts_with("[DEBUG] Check response from " + shown + ": ")) << lines[1];

  struct Case {
    std::string query, error, line; // line: the error line, "" for none
  };
  const std::string refused = fmt::format("127.0.0.1:{}", refusingPort());
  const Case cases[] = {
      {"ip=u:secret@" + refused,
       fmt::format(R"(Get \"http://u:***@{0}/\": dial tcp {0}: connect: connection refused)",
                   refused),
       fmt::format("[ERROR] Check failed for http://u:***@{0}: Get \"http://u:***@{0}/\": dial "
                   "tcp {0}: connect: connection refused",
                   refused)},
      {"ip=u:secret@127.0.0.1&port=-1",
       R"(parse \"http://u:***@127.0.0.1:-1/\": invalid port \":-1\" after host)",
       "[ERROR] Check failed for http://u:***@127.0.0.1:-1: parse \"http://u:***@127.0.0.1:-1/\": "
       "invalid port \":-1\" after host"},
      // Quoted up to the fragment, as the URL parser cuts it off first.
      {"ip=[::1%23x&port=9", R"(parse \"http://[::1\": missing ']' in host)",
       "[ERROR] Check failed for http://[::1#x:9: parse \"http://[::1\": missing ']' in host"},
      // A name with no ASCII form is looked up nowhere.
      {"ip=%C3%BC-", "Get \\\"http://%C3%BC-/\\\": dial tcp: lookup \xc3\xbc-: no such host",
       "[ERROR] Check failed for http://\xc3\xbc-: Get \"http://%C3%BC-/\": dial tcp: lookup "
       "\xc3\xbc-: no such host"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    log_->clear();
    r = get("/check?" + c.query);
    EXPECT_EQ(r.body, R"j({"error":"Cannot reach printer: )j" + c.error +
                          R"j(","ok":false})j"
                          "\n");
    lines = log_->waitFor(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
  }
}

// Steps of the handler alone: no printer is asked in dev mode.
TEST_F(CheckTest, QueryAndPortRules) {
  const auto handler = serviceHandler({.settings = {}, .switches = {.debug = false, .dev = true}});
  const auto get = [&](const std::string &target) {
    return record(handler, {.method = "GET", .target = target});
  };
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
  get("/check?ip=u:secret@a"); // a password is never shown, in dev mode either
  const auto lines = log_->waitFor(10);
  const std::vector<std::string> want = {"[INFO]  [DEV] Check OK (fake) for 10.0.0.5:80",
                                         "[INFO]  [DEV] Check OK (fake) for a:80",
                                         "[INFO]  [DEV] Check OK (fake) for a:80",
                                         "[INFO]  [DEV] Check OK (fake) for a:80",
                                         "[INFO]  [DEV] Check OK (fake) for a:80",
                                         "[INFO]  [DEV] Check OK (fake) for a:80",
                                         "[INFO]  [DEV] Check OK (fake) for a:0",
                                         "[INFO]  [DEV] Check OK (fake) for a:9",
                                         "[INFO]  [DEV] Check OK (fake) for a:-5",
                                         "[INFO]  [DEV] Check OK (fake) for u:***@a:80"};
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

namespace {

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

} // namespace

// A "printer" that redirects the check back into the service's own /check with its own address
// would make every check start another, without end: that redirect is not followed.
TEST_F(CheckTest, RedirectIntoTheServiceIsRefused) {
  start();
  const char *hosts[] = {"127.0.0.1", "localhost", "127.0.0.2", "[::ffff:127.0.0.1]", "[::1]"};
  for (const char *host : hosts) {
    SCOPED_TRACE(host);
    std::string location;
    RawPeer printer([&](int, int, const std::string &) {
      return RawPeer::Action{fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\n"
                                         "Content-Length: 0\r\n\r\n",
                                         location),
                             true};
    });
    location = fmt::format("http://{}:{}/check?ip=127.0.0.1&port={}", host, port(), printer.port());
    const auto before = openDescriptors();
    auto r = get(fmt::format("/check?ip=127.0.0.1&port={}", printer.port()));
    EXPECT_EQ(r.status, 200);
    std::string escaped = location;
    for (auto at = escaped.find('&'); at != std::string::npos; at = escaped.find('&', at))
      escaped.replace(at, 1, "\\u0026");
    EXPECT_EQ(r.body, fmt::format(R"j({{"error":"Cannot reach printer: Get \"{}\": redirect to )j"
                                  R"j(this service refused","ok":false}})j"
                                  "\n",
                                  escaped));
    EXPECT_EQ(printer.requests().size(), 1u);
    EXPECT_LE(openDescriptors(), before + 4);
  }
}
