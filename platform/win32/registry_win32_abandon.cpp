// Abandoning a unit of work on the Windows registry: every write reaches the
// registry as it is made, so there is nothing to hold back. Callers that
// need a run without effects (avconfig's dry run and check) refuse to start.
#include "tvx/registry.h"

namespace tvx::reg {

long CallScope::Abandon() { return kNotSupported; }

}  // namespace tvx::reg
