#include "app/routes.hpp"

#include "passthrough/proxy.hpp"
#include "printer/check.hpp"
#include "printer/preview.hpp"
#include "printer/print.hpp"

namespace qapp {

qshell::Routes serviceRoutes() {
  return {
      {"/health", qshell::healthHandler},     {"/check", qprinter::checkHandler},
      {"/preview", qprinter::previewHandler}, {"/print", qprinter::printHandler},
      {"/proxy", qpass::proxyHandler},
  };
}

} // namespace qapp
