// The app folder: wiring only. It builds the route table from the handlers of shell, printer and
// passthrough, binding each to the start-up context and to the client of the loop a request runs
// on; main turns the command line into that context and serves.
#pragma once

#include "shell/front.hpp"
#include "shell/settings.hpp"

namespace qapp {

// The service's route table, in registration order; the handlers keep their own copy of the
// context.
qshell::Routes serviceRoutes(const qshell::Context &context);

} // namespace qapp
