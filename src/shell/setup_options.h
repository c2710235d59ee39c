// Brings in the setup/doctor options of the provisioning subsystem, or, in a
// build without it, an empty stand-in so the command line still parses.
#pragma once

#if QUIB_HAVE_PROVISIONING
#include "provisioning/provisioning.h"
#else
#include <functional>
#include <string>

namespace quib_rev {
struct SetupOptions {};
}  // namespace quib_rev
#endif
