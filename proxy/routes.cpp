/*
 * Maps each path of the service to its handler; the functions go in as they are, with no context
 * bound to them.
 */
#include "proxy/routes.hpp"

#include "proxy/passthrough/proxy.hpp"
#include "proxy/printer/check.hpp"
#include "proxy/printer/preview.hpp"
#include "proxy/printer/print.hpp"

namespace qapp {

qshell::Routes serviceRoutes() {
  return {
      {"/health", qshell::healthHandler},     {"/check", qprinter::checkHandler},
      {"/preview", qprinter::previewHandler}, {"/print", qprinter::printHandler},
      {"/proxy", qpass::proxyHandler},
  };
}

} // namespace qapp
