// A label printer's built-in web pages, imitated: a home page with the maker and model in its
// first level-one heading, the "/zpl" form page (print and preview variants), and the rendered
// label as a PNG that may be fetched once. Options make it misbehave for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/server.hpp"

namespace qsim {

struct SimOptions {
  std::string maker = "Zebra Technologies";
  std::string model = "XY-203dpi ZPL";
  std::string heading;       // the whole heading text instead of maker and model
  bool underPrinter = false; // pages live under "/printer"; "/" redirects there
  int labelWidth = 812;      // dots (4 inches at 8 dots/mm)
  int labelHeight = 1218;    // dots (6 inches)
  std::string imageTag;      // the preview page's image tag instead of the usual one

  // Misbehaviour, for requests whose path starts with faultPath (empty: every request).
  std::string faultPath;
  int status = 0; // answer with this status and statusBody
  std::string statusBody;
  std::chrono::milliseconds headDelay{0}; // wait before the head
  std::chrono::milliseconds bodyStall{0}; // send the head and half the body, then wait
  bool cutBody = false;                   // declare the length, send half, close
  int redirects = 0;                      // "/" redirects this many times before the home page
};

struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  [[nodiscard]] std::string header(std::string_view name) const;
};

// A valid PNG of a blank (white) label of the given size in dots.
std::string blankLabelPNG(int width, int height);

class PrinterSim {
public:
  explicit PrinterSim(SimOptions options = {}, std::uint16_t port = 0,
                      std::vector<std::string> addresses = {"127.0.0.1"});
  ~PrinterSim();
  // Opens the listener and serves on a background thread; fails with why it could not open.
  qnet::Status start();
  std::string run(); // serve on this thread (the runnable simulator)
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  [[nodiscard]] std::string baseURL() const;
  [[nodiscard]] std::vector<Received> received() const;
  void setOptions(SimOptions o);
  [[nodiscard]] SimOptions options() const;

private:
  boost::asio::awaitable<void> handle(qnet::ResponseWriter &w, qnet::Request &r);

  mutable std::mutex m_;
  SimOptions opt_;
  std::vector<Received> received_;
  std::vector<std::string> images_; // names that may still be fetched
  int nextImage_ = 1;
  std::string png_;
  std::unique_ptr<qnet::Server> server_;
};

} // namespace qsim
