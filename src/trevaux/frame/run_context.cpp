#include "frame/run_context.h"

namespace trevaux {

RunContext run_context;

}  // namespace trevaux
