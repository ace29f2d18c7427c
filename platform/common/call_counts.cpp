// The counters of tvx/call_counts.h, kept in the registry library that the
// module, the settings library and the host share.
#include <tvx/call_counts.h>

#include <atomic>

namespace tvx::counts {
namespace {

std::atomic<std::uint64_t> counters[kKindCount];

}  // namespace

void Add(Kind kind) { counters[kind].fetch_add(1, std::memory_order_relaxed); }

std::uint64_t Get(Kind kind) { return counters[kind].load(std::memory_order_relaxed); }

void Reset() {
  for (std::atomic<std::uint64_t>& counter : counters) counter.store(0, std::memory_order_relaxed);
}

}  // namespace tvx::counts
