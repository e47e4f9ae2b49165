#include "proxy/routes.hpp"

#include "proxy/printer/print.hpp"

namespace qapp {

qshell::Routes serviceRoutes() {
  return {
      {"/health", qshell::healthHandler},
      {"/print", qprinter::printHandler},
  };
}

} // namespace qapp
