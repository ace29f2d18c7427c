// The machine store under a killed writer and under a held lock: imports in
// child processes (avconfig) are killed with SIGKILL at random points; the
// store must afterwards open, pass SQLite's integrity check and hold either
// everything or nothing of the killed import. A store that another process
// holds makes a call wait a bounded time, never for ever.
#include <gtest/gtest.h>
#include <tvx/machine_store.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "reliability_support.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

// How many imports are killed; scripts/stress asks for more.
int KillCount() { return static_cast<int>(CountFromEnvironment("TREVAUX_KILLS", 300)); }

class CrashConsistencyTest : public MachineTest {
 protected:
  // Closes the store in use, so that its file can be copied as a whole.
  void Release() { tvx::store::SetPath((dir_ / "idle.db").string()); }

  void UseCopyOf(const fs::path& source, const fs::path& copy) {
    Release();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
    fs::copy_file(source, copy);
  }

  std::string DumpOf(const fs::path& store) {
    tvx::store::SetPath(store.string());
    std::string text = RegDump();
    Release();
    return text;
  }

  Child StartImport(const fs::path& store) {
    return Start(TVX_AVCONFIG_PATH,
                 {"--store", store.string(), "--log-dir", dir_.string(), "import", config_.string()}, {},
                 dir_);
  }

  void SetUp() override {
    MachineTest::SetUp();
    before_store_ = dir_ / "before.db";
    tvx::store::SetPath(before_store_.string());
    ApplyReg(ReadBytes(fs::path(TVX_SAMPLES_DIR) / "machine.reg"));
    before_ = RegDump();
    Release();
    config_ = WriteFile("configuration.xml", ReadBytes(fs::path(TVX_SAMPLES_DIR) / "configuration.xml"));
  }

  fs::path before_store_;
  fs::path config_;
  std::string before_;
};

TEST_F(CrashConsistencyTest, AKilledImportLeavesAllOrNothingOfItsChanges) {
  // The state a finished import leaves, twice, to be sure it is one state.
  const fs::path work = dir_ / "work.db";
  std::string after;
  std::chrono::steady_clock::duration full_run{};
  for (int round = 0; round < 2; ++round) {
    UseCopyOf(before_store_, work);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Wait(StartImport(work)), 0) << ReadBytes(dir_ / ".child-err");
    full_run = std::chrono::steady_clock::now() - started;
    const std::string dump = DumpOf(work);
    if (round == 1) {
      ASSERT_EQ(dump, after) << "a finished import does not always leave the same state";
    }
    after = dump;
  }
  ASSERT_NE(after, before_) << "the import changes nothing, so a kill proves nothing";

  std::mt19937 random(std::random_device{}());
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(full_run).count();
  std::uniform_int_distribution<long> delay(0, window + window / 4);
  int kept_before = 0;
  int kept_after = 0;
  int finished = 0;
  for (int kill = 0; kill < KillCount(); ++kill) {
    UseCopyOf(before_store_, work);
    const Child child = StartImport(work);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child.pid, SIGKILL);
    if (Wait(child) != 128 + SIGKILL) ++finished;

    ASSERT_EQ(IntegrityCheck(work, dir_), "ok\n") << "after kill " << kill;
    const std::string dump = DumpOf(work);
    if (dump == before_) {
      ++kept_before;
    } else if (dump == after) {
      ++kept_after;
    } else {
      ASSERT_EQ(dump, after) << "kill " << kill << " left a part of the import in the store";
    }
  }
  std::printf("kills: %d, store as before: %d, as after: %d (of which finished before the kill: %d)\n",
              KillCount(), kept_before, kept_after, finished);
}

// A process that holds the store's write lock (an open transaction of
// SQLite's shell) until its standard input ends.
class LockHolder {
 public:
  LockHolder(const fs::path& store, const fs::path& folder) {
    int to_shell[2];
    int from_shell[2];
    if (::pipe(to_shell) != 0 || ::pipe(from_shell) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_shell[0], 0);
      ::dup2(from_shell[1], 1);
      for (int fd : {to_shell[0], to_shell[1], from_shell[0], from_shell[1]}) ::close(fd);
      ::execlp("sqlite3", "sqlite3", store.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_shell[0]);
    ::close(from_shell[1]);
    input_ = to_shell[1];
    output_ = from_shell[0];
    (void)folder;
    const std::string start = "BEGIN IMMEDIATE;\nSELECT 'held';\n";
    if (::write(input_, start.data(), start.size()) != static_cast<ssize_t>(start.size())) return;
    std::string seen;
    char buffer[64];
    while (seen.find("held") == std::string::npos) {
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0) return;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    held_ = true;
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  void Release() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    input_ = output_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool held_ = false;
};

TEST_F(CrashConsistencyTest, AHeldStoreMakesTheCallWaitABoundedTimeAndApplyNothing) {
  const fs::path work = dir_ / "work.db";
  UseCopyOf(before_store_, work);
  LockHolder holder(work, dir_);
  ASSERT_TRUE(holder.held());

  tvx::store::SetPath(work.string());
  tvx::store::SetBusyTimeoutMs(200);
  // Without the registry the call touches nothing and says so: the import
  // fails, and the export leaves the file's section where it is.
  EXPECT_EQ(Import(config_), -1);
  const std::string file_before = ReadFile(config_);
  Export(config_);
  EXPECT_EQ(ReadFile(config_), file_before);
  holder.Release();
  EXPECT_EQ(RegDump(), before_);
  EXPECT_NE(
      LogText().find(" DEBUG Cannot open the machine's registry (error 170: the machine store is in use by "
                     "another process); the call changed nothing\n"),
      std::string::npos)
      << LogText();

  // Once the lock is gone the next call works as ever.
  EXPECT_EQ(Import(config_), 0);
  EXPECT_NE(RegDump(), before_);
  tvx::store::SetBusyTimeoutMs(5000);
}

TEST_F(CrashConsistencyTest, AvconfigGivesUpOnAHeldStoreInsteadOfHanging) {
  const fs::path work = dir_ / "work.db";
  UseCopyOf(before_store_, work);
  LockHolder holder(work, dir_);
  ASSERT_TRUE(holder.held());
  // avconfig waits as long as its store's busy timeout; the call returns.
  const RunResult result = RunProgram(
      TVX_AVCONFIG_PATH, {"--store", work.string(), "--log-dir", dir_.string(), "import", config_.string()},
      {}, dir_);
  // avconfig's own reading of the registry says so in the same words.
  const RunResult exported =
      RunProgram(TVX_AVCONFIG_PATH,
                 {"--store", work.string(), "reg", "export", "HKEY_LOCAL_MACHINE\\software"}, {}, dir_);
  holder.Release();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("the machine store is in use by another process"), std::string::npos)
      << result.err;
  EXPECT_EQ(exported.status, 1);
  EXPECT_NE(exported.err.find("(registry error 170: the machine store is in use by another process)"),
            std::string::npos)
      << exported.err;
  EXPECT_EQ(DumpOf(work), before_);
}

}  // namespace
}  // namespace tvx::test
