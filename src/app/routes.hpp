// The service's route table, in registration order.
#pragma once

#include "shell/front.hpp"

namespace qapp {

qshell::Routes serviceRoutes();

} // namespace qapp
