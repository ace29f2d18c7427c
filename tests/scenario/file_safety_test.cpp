// The caller's configuration file when the save cannot finish: a file system
// that fills up in the middle of the write, a read-only file, a folder that
// takes no new file, a symbolic link. The original stays byte for byte, no
// temporary file is left beside it, the log names the file, and a file that
// is not there is never created.
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <regtext.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tvx/machine_store.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <set>

#include "reliability_support.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

class FileSafetyTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ApplyReg(ReadBytes(fs::path(TVX_SAMPLES_DIR) / "machine.reg"));
    original_ = ReadBytes(fs::path(TVX_SAMPLES_DIR) / "configuration.xml");
  }

  // Runs an export in a child process that first calls prepare, which
  // selects the child's own store and log and may limit or drop what the
  // child may do. The exit status is the child's (3: prepare failed).
  int ExportInChild(const fs::path& file, const std::function<bool()>& prepare) {
    const std::string previous_store = tvx::store::Path();
    tvx::store::SetPath((dir_ / "idle.db").string());  // no connection crosses the fork
    const pid_t child = ::fork();
    if (child == 0) {
      if (!prepare()) ::_exit(3);
      Export(file);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    tvx::store::SetPath(previous_store);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The original is unchanged, nothing else is in its folder but what was
  // there, and the log names the file.
  void ExpectUntouched(const fs::path& file, const std::string& log, const std::set<std::string>& expected) {
    EXPECT_EQ(ReadBytes(file), original_);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, expected) << "a temporary file was left behind";
    EXPECT_NE(log.find(" DEBUG Failed to create config file (" + file.string() + ")\n"), std::string::npos)
        << log;
  }

  // Selects a store and a log folder for this process and opens the store.
  static bool UseMachine(const fs::path& store, const fs::path& log_dir) {
    tvx::store::SetPath(store.string());
    kx_set_log_dir(log_dir.c_str());
    return tvx::store::OpenNow(nullptr) == tvx::reg::kOk;
  }

  std::string original_;
};

TEST_F(FileSafetyTest, AWriteThatFailsHalfWayKeepsTheOriginal) {
  // The file-size limit makes every write past it fail with EFBIG, as a
  // full disk fails with ENOSPC; the new content is larger than the limit.
  const fs::path folder = dir_ / "config";
  fs::create_directory(folder);
  const fs::path file = folder / "configuration.xml";
  WriteBytes(file, original_);
  const rlim_t limit = 4096;
  ASSERT_GT(original_.size(), limit);
  // The store is larger than the limit too: it is opened before.
  const int status = ExportInChild(file, [&] {
    if (!UseMachine(dir_ / "machine.db", dir_)) return false;
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit fsize{limit, limit};
    return ::setrlimit(RLIMIT_FSIZE, &fsize) == 0;
  });
  ASSERT_EQ(status, 0);
  ExpectUntouched(file, LogText(), {"configuration.xml"});
}

TEST_F(FileSafetyTest, AFullFileSystemKeepsTheOriginal) {
  const fs::path folder = dir_ / "small";
  fs::create_directory(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
  }
  const fs::path file = folder / "configuration.xml";
  WriteBytes(file, original_);
  // Fill what is left, so that the new content finds no room.
  {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(512, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }
  Export(file);
  ExpectUntouched(file, LogText(), {"configuration.xml", "filler"});
  ::umount(folder.c_str());
}

TEST_F(FileSafetyTest, AFolderThatTakesNoNewFileKeepsTheOriginal) {
  // The file itself may be written, but its folder takes no temporary file.
  // A privileged user passes every permission check, so the export then runs
  // as an unprivileged one.
  const bool root = ::geteuid() == 0;
  const fs::path shared = dir_ / "shared";  // store and log of the child
  const fs::path folder = dir_ / "locked";
  fs::create_directory(shared);
  fs::create_directory(folder);
  const fs::path file = folder / "configuration.xml";
  WriteBytes(file, original_);
  ::chmod(file.c_str(), 0666);
  ::chmod(folder.c_str(), 0555);
  ::chmod(shared.c_str(), 0777);
  ::chmod(dir_.c_str(), 0711);
  const int status = ExportInChild(file, [&] {
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
    if (!UseMachine(shared / "machine.db", shared)) return false;
    tvx::regtext::Error error;
    return tvx::regtext::Import(ReadBytes(fs::path(TVX_SAMPLES_DIR) / "machine.reg"), &error);
  });
  ::chmod(folder.c_str(), 0755);
  if (status == 3) GTEST_SKIP() << "cannot drop to an unprivileged user";
  ASSERT_EQ(status, 0);
  ExpectUntouched(file, ReadBytes(shared / "KX_CONFIGD.log"), {"configuration.xml"});
}

TEST_F(FileSafetyTest, AReadOnlyFileIsKeptAlsoThroughALink) {
  const fs::path file = WriteFile("configuration.xml", original_);
  ::chmod(file.c_str(), 0444);
  const fs::path link = dir_ / "link.xml";
  fs::create_symlink(file, link);
  Export(link);
  EXPECT_EQ(ReadBytes(file), original_);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(LogText().find(" DEBUG Failed to create config file (" + link.string() + ")\n"),
            std::string::npos)
      << LogText();
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".configuration.xml.", 0), std::string::npos)
        << entry.path();
  }
}

TEST_F(FileSafetyTest, AMissingFileIsNeverCreated) {
  const fs::path missing = dir_ / "missing.xml";
  const fs::path dangling = dir_ / "dangling.xml";
  fs::create_symlink(dir_ / "nowhere.xml", dangling);
  const fs::path in_missing_folder = dir_ / "no-such-folder" / "configuration.xml";
  for (const fs::path& path : {missing, dangling, in_missing_folder}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Export(path), 0);
    EXPECT_EQ(Import(path), -1);
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.xml"));
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
  EXPECT_EQ(CountOf(LogText(), " DEBUG Cannot load file\n"), 3u) << LogText();
}

TEST_F(FileSafetyTest, ASavedFileKeepsItsPermissionsAndTheLinkStaysALink) {
  const fs::path target = WriteFile("configuration.xml", original_);
  ::chmod(target.c_str(), 0640);
  const fs::path link = dir_ / "link.xml";
  fs::create_symlink(target, link);
  Export(link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(ReadBytes(target), original_);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
  for (const std::string& name : names)
    EXPECT_EQ(name.rfind(".configuration.xml.", 0), std::string::npos) << name;
}

}  // namespace
}  // namespace tvx::test
