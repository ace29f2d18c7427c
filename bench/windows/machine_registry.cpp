// The workloads' machine on Windows: the one registry, from which the
// client's keys are removed before a workload is prepared, so workloads are
// prepared and timed one after the other.
#include <kxsettings.h>
#include <tvx/registry.h>

#include "workloads.h"

namespace bench {

void StartMachine(const Prepared&) {
  tvx::reg::DeleteKeyTree(tvx::reg::LocalMachine(), u"software\\Vellmar");
}

void Select(const Prepared& prepared) { kx_set_log_dir(prepared.folder.string().c_str()); }

}  // namespace bench
