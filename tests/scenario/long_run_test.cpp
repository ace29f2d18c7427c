// Many exported calls in one process, as a configuration service makes them
// over months: memory, file descriptors and store connections stay where
// they were after a warm-up.
#include <gtest/gtest.h>
#include <malloc.h>

#include "frame/run_context.h"
#include "reliability_support.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

// How many calls; scripts/stress asks for 100000.
int CallCount() { return static_cast<int>(CountFromEnvironment("TREVAUX_LONG_RUN_CALLS", 3000)); }

class LongRunTest : public MachineTest {};

TEST_F(LongRunTest, ManyCallsLeaveMemoryDescriptorsAndConnectionsAsTheyWere) {
  ApplyReg(ReadBytes(fs::path(TVX_SAMPLES_DIR) / "machine.reg"));
  // Without account the export encrypts empty texts; a pass phrase makes no
  // difference to what is kept between calls.
  const std::string sample = ReadBytes(fs::path(TVX_SAMPLES_DIR) / "configuration.xml");
  const fs::path file = WriteFile("configuration.xml", sample);
  const fs::path broken = WriteFile("broken.xml", "<sentrova_configuration>");
  const auto call = [&](int i) {
    switch (i % 4) {
      case 0:
        Export(file, u"phrase");
        break;
      case 1:
        Import(file);
        break;
      case 2:
        Advanced(file, u"gwb_import");
        break;
      default:
        Import(broken);
        Export(dir_ / "missing.xml");
        break;
    }
  };
  const int calls = CallCount();
  const int warm_up = std::max(calls / 10, 40);
  for (int i = 0; i < warm_up; ++i) call(i);
  const long rss_before = StatusField("VmRSS");
  const std::size_t heap_before = mallinfo2().uordblks;
  const std::size_t descriptors_before = OpenDescriptors();
  const std::size_t store_before = DescriptorsOn(dir_ / "machine.db");
  for (int i = 0; i < calls; ++i) call(i);
  const long rss_after = StatusField("VmRSS");
  const std::size_t heap_after = mallinfo2().uordblks;
  std::printf("%d calls: VmRSS %ld kB before, %ld kB after; heap in use %zu bytes before, %zu after\n", calls,
              rss_before, rss_after, heap_before, heap_after);

  EXPECT_EQ(OpenDescriptors(), descriptors_before);
  // Two connections, the writing one and the read-only one that sees the
  // store as last committed: the file twice, and the write-ahead log and its
  // index once each (SQLite shares them within a process).
  EXPECT_EQ(DescriptorsOn(dir_ / "machine.db"), store_before);
  EXPECT_LE(store_before, 5u);
  // The heap's bytes in use are exact where the resident size moves in pages:
  // a leak of 16 bytes a call shows, while the caches that fill up during
  // the warm-up stay as they are. The resident size catches what bypasses
  // malloc.
#if !defined(__SANITIZE_ADDRESS__)  // its allocator and quarantine replace malloc's
  EXPECT_LT(static_cast<double>(heap_after) - static_cast<double>(heap_before), 16.0 * calls)
      << "bytes of heap growth over " << calls << " calls";
  EXPECT_LT(rss_after - rss_before, 4096) << "kB of growth over " << calls << " calls";
#endif
  // The log is closed after every call, and the pass phrase wiped.
  EXPECT_EQ(trevaux::run_context.log_handle, nullptr);
}

}  // namespace
}  // namespace tvx::test
