// The workloads' machines on the builds with a machine store: one store file
// per workload.
#include <kxsettings.h>
#include <tvx/machine_store.h>

#include "workloads.h"

namespace bench {

void StartMachine(const Prepared& prepared) { tvx::store::SetPath(prepared.store.string()); }

void Select(const Prepared& prepared) {
  tvx::store::SetPath(prepared.store.string());
  kx_set_log_dir(prepared.folder.string().c_str());
}

}  // namespace bench
