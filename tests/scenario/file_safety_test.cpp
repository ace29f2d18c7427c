// The caller's configuration file when the save cannot finish: a file system
// that fills up in the middle of the write, a size limit, a read-only file, a
// symbolic link. The original stays byte for byte, no temporary file is left
// beside it, the log names the file, and a file that is not there is never
// created. A file that a rename would change (a folder that takes no new
// file, another owner) is written in place and stays the same file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <regtext.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <tvx/machine_store.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <regex>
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

  // The encrypted values differ from one export to the next.
  static std::string WithoutSecrets(const std::string& text) {
    return std::regex_replace(text, std::regex("EncX [0-9A-F]+"), "EncX");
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

// A folder that takes no new file, a file of another owner or group: renaming
// a new file over it is refused or would change whose file it is, so the
// file itself is written. Each case runs as an unprivileged user, who gets
// no pass through the permission checks.
TEST_F(FileSafetyTest, AFileThatARenameWouldChangeIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users can be made only with privileges";
  const fs::path expected_file = WriteFile("expected.xml", original_);
  ASSERT_EQ(Export(expected_file), 0);
  const std::string expected = WithoutSecrets(ReadBytes(expected_file));
  ASSERT_NE(expected, original_);
  constexpr uid_t kCaller = 65533;
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t owner;
    gid_t group;
  };
  const Case cases[] = {
      {"folder that takes no new file", 0555, kCaller, kCaller},
      {"file of another owner", 0777, kOther, kOther},
      {"file of the caller in another group", 0777, kCaller, kOther},
  };
  // Read here: the unprivileged child may not be let into the source tree.
  const std::string machine = ReadBytes(fs::path(TVX_SAMPLES_DIR) / "machine.reg");
  const fs::path shared = dir_ / "shared";  // store and log of the child
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  ::chmod(dir_.c_str(), 0711);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "folder";
    fs::create_directory(folder);
    const fs::path file = folder / "configuration.xml";
    WriteBytes(file, original_);
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const int status = ExportInChild(file, [&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kCaller) != 0 || ::setuid(kCaller) != 0) return false;
      if (!UseMachine(shared / "machine.db", shared)) return false;
      tvx::regtext::Error error;
      return tvx::regtext::Import(machine, &error);
    });
    ::chmod(folder.c_str(), 0755);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(WithoutSecrets(ReadBytes(file)), expected) << ReadBytes(shared / "KX_CONFIGD.log");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, c.group);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"configuration.xml"});
    fs::remove_all(folder);
    fs::remove(shared / "KX_CONFIGD.log");
  }
}

// Written in place, the file is checked for room before its old content is
// cut: a size limit or a full disk keeps the original.
TEST_F(FileSafetyTest, AnInPlaceWriteThatFindsNoRoomKeepsTheOriginal) {
  const bool root = ::geteuid() == 0;
  // Read here: the unprivileged child may not be let into the source tree.
  const std::string machine = ReadBytes(fs::path(TVX_SAMPLES_DIR) / "machine.reg");
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  ::chmod(dir_.c_str(), 0711);
  // A small file, so that the new content needs room the file does not
  // hold yet.
  original_ = "<?xml version=\"1.0\"?>\n<sentrova_configuration>\n</sentrova_configuration>\n";
  const rlim_t limit = 4096;
  for (const bool full_disk : {false, true}) {
    SCOPED_TRACE(full_disk ? "full disk" : "size limit");
    const fs::path folder = dir_ / "locked";
    fs::create_directory(folder);
    if (full_disk && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
      fs::remove(folder);
      std::printf("a small file system cannot be mounted here (%s): the full disk is not tried\n",
                  std::strerror(errno));
      continue;
    }
    const fs::path file = folder / "configuration.xml";
    WriteBytes(file, original_);
    std::set<std::string> expected_names{"configuration.xml"};
    if (full_disk) {
      std::ofstream filler(folder / "filler", std::ios::binary);
      const std::string block(512, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
      expected_names.insert("filler");
    }
    ::chmod(file.c_str(), 0666);
    ::chmod(folder.c_str(), 0555);
    const int status = ExportInChild(file, [&] {
      if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        return false;
      if (!UseMachine(shared / "machine.db", shared)) return false;
      tvx::regtext::Error error;
      if (!tvx::regtext::Import(machine, &error)) return false;
      if (full_disk) return true;
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit fsize{limit, limit};
      return ::setrlimit(RLIMIT_FSIZE, &fsize) == 0;
    });
    ::chmod(folder.c_str(), 0755);
    if (status == 3) GTEST_SKIP() << "cannot drop to an unprivileged user";
    ASSERT_EQ(status, 0);
    const std::string log = ReadBytes(shared / "KX_CONFIGD.log");
    ExpectUntouched(file, log, expected_names);
    EXPECT_NE(log.find(" DEBUG Save failed: cannot reserve room for the new content: "), std::string::npos)
        << log;
    if (full_disk) ::umount(folder.c_str());
    fs::remove_all(folder);
    fs::remove(shared / "KX_CONFIGD.log");
  }
}

// avconfig under a file-size limit: the write fails instead of the signal
// ending the process, nothing is left beside the file, the old content of
// the file stays and the reason is given.
TEST_F(FileSafetyTest, AvconfigUnderASizeLimitFailsCleanly) {
  const fs::path store = dir_ / "avconfig.db";
  const fs::path work = dir_ / "work";
  fs::create_directory(work);
  const std::vector<std::string> store_options{"--store", store.string(), "--log-dir", dir_.string()};
  // Both outputs are larger than the limit; the store is only read.
  constexpr std::size_t kLimit = 64 * 1024;
  std::string padded = original_;
  padded.insert(padded.rfind("</sentrova_configuration>"),
                "<padding>" + std::string(2 * kLimit, 'p') + "</padding>\n");
  WriteBytes(dir_ / "large.reg",
             "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\software\\Padding]\n\"large\"=\"" +
                 std::string(kLimit, 'x') + "\"\n");
  for (const char* reg : {"large.reg", TVX_SAMPLES_DIR "/machine.reg"}) {
    std::vector<std::string> args = store_options;
    args.insert(args.end(), {"reg", "import", (dir_ / reg).string()});
    ASSERT_EQ(RunProgram(TVX_AVCONFIG_PATH, args, SanitizerEnvironment(), work).status, 0);
  }
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string content;
    std::string reason;
  };
  const Case cases[] = {
      {"export", {"export", "file.xml"}, padded, " DEBUG Save failed: cannot write: "},
      {"reg export",
       {"reg", "export", "-o", "file.xml"},
       "an earlier export\n",
       "cannot write file.xml: cannot write: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "KX_CONFIGD.log");
    WriteBytes(work / "file.xml", c.content);
    std::vector<std::string> args = store_options;
    args.insert(args.end(), c.command.begin(), c.command.end());
    // The child starts with the signal's default action, as from a shell.
    const pid_t child = ::fork();
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_DFL);
      const rlimit fsize{kLimit, kLimit};
      if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(3);
      const RunResult run = RunProgram(TVX_AVCONFIG_PATH, args, SanitizerEnvironment(), work);
      ::_exit(run.status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = ReadBytes(work / ".child-err");
    const std::string log = ReadBytes(dir_ / "KX_CONFIGD.log");
    EXPECT_NE((err + log).find(c.reason + std::strerror(EFBIG)), std::string::npos) << err << log;
    EXPECT_EQ(ReadBytes(work / "file.xml"), c.content);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".child-err", ".child-out", "file.xml"}));
  }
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

// A named pipe is no configuration file: the import and the export refuse
// it at once, without waiting for a program to write into it. (The child
// ends on an alarm where the opening waits.)
TEST_F(FileSafetyTest, ANamedPipeIsRefusedWithoutWaiting) {
  const fs::path pipe = dir_ / "configuration.xml";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  const int status = ExportInChild(pipe, [&] {
    if (!UseMachine(dir_ / "machine.db", dir_)) return false;
    ::alarm(10);
    return Import(pipe) == -1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CountOf(LogText(), "the file cannot be read: not a regular file"), 2u) << LogText();
  EXPECT_TRUE(fs::is_fifo(pipe));
}

TEST_F(FileSafetyTest, ASavedFileKeepsItsPermissionsAndTheLinkStaysALink) {
  const fs::path target = WriteFile("configuration.xml", original_);
  ::chmod(target.c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  const fs::path link = dir_ / "link.xml";
  fs::create_symlink(target, link);
  Export(link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(ReadBytes(target), original_);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // A file a rename keeps as it was is replaced whole, never cut in place.
  EXPECT_NE(info.st_ino, before.st_ino);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
  for (const std::string& name : names)
    EXPECT_EQ(name.rfind(".configuration.xml.", 0), std::string::npos) << name;
}

// A file bound over the target's name (mount --bind, as a container gets
// its configuration file) is a mount point that no rename may replace: the
// file itself is written, so that the file it shows gets the new content.
TEST_F(FileSafetyTest, AFileThatNoRenameMayReplaceIsWrittenInPlace) {
  const fs::path source = WriteFile("source.xml", original_);
  const fs::path folder = dir_ / "bound";
  fs::create_directory(folder);
  const fs::path file = folder / "configuration.xml";
  WriteBytes(file, "");
  if (::mount(source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "a file cannot be bound over another here: " << std::strerror(errno);
  }
  struct stat before {};
  ASSERT_EQ(::stat(source.c_str(), &before), 0);
  const int status = Export(file);
  const std::string saved = ReadBytes(file);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  ::umount(file.c_str());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(LogText().find("Save failed"), std::string::npos) << LogText();
  EXPECT_NE(saved, original_);
  EXPECT_EQ(ReadBytes(source), saved);
  struct stat after {};
  ASSERT_EQ(::stat(source.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(names, std::set<std::string>{"configuration.xml"});
}

// Extended attributes carry a file's access list and security label: a
// save keeps them.
TEST_F(FileSafetyTest, ASavedFileKeepsItsExtendedAttributes) {
  const fs::path file = WriteFile("configuration.xml", original_);
  const std::string note = "kept by every save";
  if (::setxattr(file.c_str(), "user.note", note.data(), note.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no extended attributes: " << std::strerror(errno);
  }
  ASSERT_EQ(Export(file), 0);
  EXPECT_NE(ReadBytes(file), original_) << LogText();
  char value[64] = {};
  const ssize_t size = ::getxattr(file.c_str(), "user.note", value, sizeof value);
  ASSERT_GE(size, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(size)), note);
}

// A new file beside the target that a running save still writes is locked;
// the next save passes it over while it is, and removes it once it is not
// (its save was killed).
TEST_F(FileSafetyTest, ANewFileThatASaveStillWritesIsNotRemoved) {
  const fs::path file = WriteFile("configuration.xml", original_);
  const fs::path running = dir_ / ".configuration.xml.0123456789abcdef";
  WriteBytes(running, "<half");
  const int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(Export(file), 0);
  EXPECT_NE(ReadBytes(file), original_) << LogText();
  EXPECT_TRUE(fs::exists(running));
  ::close(held);
  ASSERT_EQ(Export(file), 0);
  EXPECT_FALSE(fs::exists(running));
}

// reg export -o makes a missing file as any new file is made there (the
// umask decides its permissions) and never makes the file a dangling link
// leads to.
TEST_F(FileSafetyTest, RegExportCreatesAMissingFileButNotThroughADanglingLink) {
  const std::vector<std::string> store{"--store", (dir_ / "avconfig.db").string(), "--log-dir",
                                       dir_.string()};
  fs::create_symlink(dir_ / "nowhere.reg", dir_ / "dangling.reg");
  const mode_t mask = ::umask(027);
  std::vector<std::string> created = store;
  created.insert(created.end(), {"reg", "export", "-o", "new.reg"});
  const RunResult made = RunProgram(TVX_AVCONFIG_PATH, created, SanitizerEnvironment(), dir_);
  std::vector<std::string> through_link = store;
  through_link.insert(through_link.end(), {"reg", "export", "-o", "dangling.reg"});
  const RunResult refused = RunProgram(TVX_AVCONFIG_PATH, through_link, SanitizerEnvironment(), dir_);
  ::umask(mask);
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "new.reg").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cannot write dangling.reg: "), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.reg"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.reg"));
}

}  // namespace
}  // namespace tvx::test
