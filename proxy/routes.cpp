#include "proxy/routes.hpp"

namespace qapp {

qshell::Routes serviceRoutes() {
  return {
      {"/health", qshell::healthHandler},
  };
}

} // namespace qapp
