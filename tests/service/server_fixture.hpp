// The server test fixture: a server on loopback whose handler writes ?n= bytes of "x" (or the
// body it got, or a chosen status), and the text of a GET request.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "server/server.hpp"
#include "support/http_client.hpp"

// A server whose handler writes ?n= bytes of "x" (or the body it got), with ?ct= as type.
class ServerTest : public ::testing::Test {
protected:
  void SetUp() override { startWith({}); }
  void startWith(qnet::ServerOptions opt) {
    opt.port = 0;
    opt.addresses = {"127.0.0.1"};
    opt.threads = 2;
    server_ = std::make_unique<qnet::Server>(
        opt, [](qnet::ResponseWriter &w, qnet::Request &r) -> asio::awaitable<void> {
          std::size_t n = 0;
          if (r.rawQuery.starts_with("n=")) n = std::stoul(r.rawQuery.substr(2));
          if (r.rawQuery == "close") w.header().set("Connection", "close");
          if (r.rawQuery == "echo") {
            auto body = co_await r.body.readAll();
            const std::string text = body.error ? "error: " + *body.error : body.data;
            co_await w.write(text);
            co_return;
          }
          if (r.rawQuery.starts_with("status=")) {
            w.writeHeader(std::stoi(r.rawQuery.substr(7)));
            co_return;
          }
          if (r.rawQuery == "204") {
            w.writeHeader(204);
            co_return;
          }
          if (r.rawQuery == "304") { // what a 304 must not carry is dropped
            w.header().set("Content-Type", "text/html");
            w.header().set("Content-Length", "12");
            w.header().set("ETag", "\"v1\"");
            w.writeHeader(304);
            co_return;
          }
          if (r.rawQuery == "gz") { // an encoded body is not sniffed
            w.header().set("Content-Encoding", "gzip");
            co_await w.write("\x1f\x8b\x08 not really");
            co_return;
          }
          const std::string chunk(std::min<std::size_t>(n, 1000), 'x');
          while (n > 0) {
            const auto k = std::min(n, chunk.size());
            co_await w.write(std::string_view(chunk).substr(0, k));
            n -= k;
          }
        });
    ASSERT_TRUE(server_->listen().ok());
    server_->start();
  }
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  std::unique_ptr<qnet::Server> server_;
};

inline std::string get(std::string_view target, std::string_view version = "1.1",
                       std::string_view extra = "") {
  return fmt::format("GET {} HTTP/{}\r\nHost: x\r\n{}\r\n", target, version, extra);
}
