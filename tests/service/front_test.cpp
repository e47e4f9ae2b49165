// Preflight, routes, redirects, 404 and /health through the whole service.
#include <gtest/gtest.h>

#include "support/service_fixture.hpp"

using namespace qtest;

namespace {

void expectCORS(const Reply &r) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Location, Content-Type");
}

class FrontTest : public ServiceTest {};

} // namespace

TEST_F(FrontTest, PreflightOnAnyPath) {
  start({.debug = true, .dev = false});
  for (const char *path : {"/print", "/nothing", "/proxy?target=x"}) {
    auto r = request(port(), "OPTIONS", path);
    EXPECT_EQ(r.status, 204) << path;
    expectCORS(r);
    EXPECT_FALSE(r.has("Content-Length"));
    EXPECT_EQ(r.body, "");
  }
  const auto lines = log_->waitFor(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[DEBUG] OPTIONS /print from 127.0.0.1:"));
  EXPECT_TRUE(lines[2].starts_with("[DEBUG] OPTIONS /proxy from 127.0.0.1:"));
}

TEST_F(FrontTest, PreflightLogsNothingWithoutDebug) {
  start();
  EXPECT_EQ(request(port(), "OPTIONS", "/x").status, 204);
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(FrontTest, HealthAnyMethod) {
  start();
  for (const char *m : {"GET", "POST", "DELETE", "PUT", "options"}) {
    auto r = request(port(), m, "/health?x=1", m[0] == 'P' ? "body" : "");
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n") << m;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), "16");
    expectCORS(r);
  }
  EXPECT_EQ(get("/%68ealth").status, 200);
}

TEST_F(FrontTest, NotFoundWithoutCORS) {
  start();
  for (const char *p : {"/Health", "/health/", "/healthz", "/"}) {
    auto r = get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
  }
}

TEST_F(FrontTest, RedirectToCleanPath) {
  start();
  auto r = get("//health");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/health");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<a href=\"/health\">Moved Permanently</a>.\n\n");
  EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
  r = get("/x/../health?a=1");
  EXPECT_EQ(r.header("Location"), "/health?a=1");
  r = request(port(), "POST", "//health", "x");
  EXPECT_EQ(r.status, 301);
  EXPECT_FALSE(r.has("Content-Type"));
  EXPECT_EQ(r.body, "");
}

TEST_F(FrontTest, StarTargetForOtherMethods) {
  start();
  RawConn c(port());
  c.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(c.peerClosed());
  RawConn o(port());
  o.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  r = o.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has("Access-Control-Allow-Origin"));
}
