/*
 * Builds the route table and adapts handlers that need a context and a client to the plain
 * writer-and-request form. Binding stores a shared pointer to one context copy plus a function
 * pointer; a request then starts a coroutine that looks up the client and awaits the handler. The
 * health route needs neither and goes in unbound.
 */
#include "app/routes.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>

#include "client/client.hpp"
#include "passthrough/proxy.hpp"
#include "printer/check.hpp"
#include "printer/preview.hpp"
#include "printer/print.hpp"

namespace qapp {

namespace {

using Shared = std::shared_ptr<const qshell::Context>;
using Step = asio::awaitable<void> (*)(const qshell::Context &, qnet::Client &,
                                       qnet::ResponseWriter &, qnet::Request &);

// A coroutine of its own (not a lambda's body), so the context it holds lives in its frame.
asio::awaitable<void> runStep(Shared context, Step step, qnet::ResponseWriter &w,
                              qnet::Request &r) {
  // Looked up per request rather than at binding time, because the executor is known only once the
  // coroutine runs.
  auto &client = qnet::Client::of(co_await asio::this_coro::executor);
  co_await step(*context, client, w, r);
}

qnet::Handler bind(const Shared &context, Step step) {
  return [context, step](qnet::ResponseWriter &w, qnet::Request &r) {
    return runStep(context, step, w, r);
  };
}

} // namespace

qshell::Routes serviceRoutes(const qshell::Context &context) {
  const auto shared = std::make_shared<const qshell::Context>(context);
  return {
      {"/health", qshell::healthHandler},
      {"/check", bind(shared, qprinter::checkHandler)},
      {"/preview", bind(shared, qprinter::previewHandler)},
      {"/print", bind(shared, qprinter::printHandler)},
      {"/proxy", bind(shared, qpass::proxyHandler)},
  };
}

} // namespace qapp
