// A unit of work that the machine store cannot commit (its disk is full):
// the command that made it fails, says why, and the machine stays as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tvx/machine_store.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "scenario/avconfig_runner.h"

namespace tvx::test {
namespace {

// Runs avconfig with every write past the first 4 KiB of any file failing
// (EFBIG, as a full disk fails with ENOSPC). The store is held open by this
// process, so its shared-memory index is in place already and its
// write-ahead log is empty: the first page that a commit writes to the log
// does not fit.
AvconfigRun RunOnFullDisk(const AvconfigFolder& folder, const std::vector<std::string>& args) {
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = previous;
  limited.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  AvconfigRun run = folder.Run(args);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previous_handler);
  return run;
}

TEST(CommitFailure, ACommandWhoseChangesTheStoreCannotKeepFailsAndChangesNothing) {
  const std::string changes =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"scanaction\"=dword:00000005\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_New]\n\"v\"=\"x\"\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string config = AvconfigFolder::Sample("configuration.xml");
  const Case cases[] = {
      {{"reg", "import", "changes.reg"}, "the registry did not keep the changes"},
      {{"import", config}, "import failed: Cannot commit the changes to the machine's registry"},
      {{"op", "gwb_import", config}, "failed: Cannot commit the changes to the machine's registry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    for (const bool full_disk : {false, true}) {
      AvconfigFolder folder;
      ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
      folder.Write("changes.reg", changes);
      ASSERT_EQ(tvx::store::OpenNow(nullptr), tvx::reg::kOk);
      const std::string before = folder.RegText();
      const AvconfigRun run = full_disk ? RunOnFullDisk(folder, c.args) : folder.Run(c.args);
      if (!full_disk) {
        // The same command with room on the disk changes the machine.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(folder.RegText(), before);
        continue;
      }
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_EQ(folder.RegText(), before);
    }
  }
}

}  // namespace
}  // namespace tvx::test
