// Many exported calls in one process, as a configuration service makes them
// over months: memory, file descriptors and store connections stay where
// they were after a warm-up.
#include <gtest/gtest.h>

#include "frame/run_context.h"
#include "reliability_support.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

// How many calls; scripts/stress asks for 100000.
int CallCount() {
  const char* text = std::getenv("TREVAUX_LONG_RUN_CALLS");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 3000;
}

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
  const std::size_t descriptors_before = OpenDescriptors();
  const std::size_t store_before = DescriptorsOn(dir_ / "machine.db");
  for (int i = 0; i < calls; ++i) call(i);
  const long rss_after = StatusField("VmRSS");
  std::printf("%d calls: VmRSS %ld kB before, %ld kB after\n", calls, rss_before, rss_after);

  EXPECT_EQ(OpenDescriptors(), descriptors_before);
  // One connection: the file, its write-ahead log and its index.
  EXPECT_EQ(DescriptorsOn(dir_ / "machine.db"), store_before);
  EXPECT_LE(store_before, 3u);
  // A leak of a few hundred bytes a call adds megabytes over these calls;
  // allocator noise stays far below.
#if !defined(__SANITIZE_ADDRESS__)  // its quarantine holds freed memory for a while
  EXPECT_LT(rss_after - rss_before, 4096) << "kB of growth over " << calls << " calls";
#endif
  // The log is closed after every call, and the pass phrase wiped.
  EXPECT_EQ(trevaux::run_context.log_handle, nullptr);
}

}  // namespace
}  // namespace tvx::test
