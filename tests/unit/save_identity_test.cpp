// The new file of a save by rename takes over the target's identity in
// steps (owner, access list, permissions). At no step may it let in anyone
// the target keeps out: someone who opens it then keeps the file open, and
// reads or writes the new content that follows.
//
// The steps are watched where the save takes them: the definitions here take
// precedence over the C library's (an executable's symbols come first), hand
// the call on to the system and then try, as another user, to open the new
// file. That needs the dynamic linker of the native build and privileges.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <tvx/files.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOutsider = 65534;

bool watching = false;
// The steps after which the outsider could open the new file.
std::vector<std::string> let_in;

// Whether the outsider may open the file that fd is open on, for reading.
bool OutsiderOpens(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096] = {};
  if (::readlink(link, path, sizeof path - 1) < 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOutsider) != 0 || ::setuid(kOutsider) != 0) ::_exit(2);
    ::_exit(::open(path, O_RDONLY | O_CLOEXEC) >= 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

void Watch(const char* step, int fd) {
  if (!watching) return;
  watching = false;  // the check itself takes no steps of its own
  if (OutsiderOpens(fd)) let_in.emplace_back(step);
  watching = true;
}

}  // namespace

extern "C" {

int fchown(int fd, uid_t owner, gid_t group) {
  const auto result = static_cast<int>(::syscall(SYS_fchown, fd, owner, group));
  Watch("fchown", fd);
  return result;
}

int fchmod(int fd, mode_t mode) {
  const auto result = static_cast<int>(::syscall(SYS_fchmod, fd, mode));
  Watch("fchmod", fd);
  return result;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  const auto result = static_cast<int>(::syscall(SYS_fsetxattr, fd, name, value, size, flags));
  Watch("fsetxattr", fd);
  return result;
}

int fremovexattr(int fd, const char* name) {
  const auto result = static_cast<int>(::syscall(SYS_fremovexattr, fd, name));
  Watch("fremovexattr", fd);
  return result;
}

}  // extern "C"

namespace {

// An access list in the system's stored form: version 2, then entries of
// tag, permissions and id, in the order of their tags.
std::string AccessList(const std::vector<std::array<std::uint32_t, 3>>& entries) {
  std::string value;
  const auto put = [&](std::uint32_t number, int bytes) {
    for (int at = 0; at < bytes; ++at) value.push_back(static_cast<char>((number >> (8 * at)) & 0xFF));
  };
  put(2, 4);
  for (const auto& [tag, permissions, id] : entries) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return value;
}

// A folder whose default access list lets the outsider read and write every
// new file in it; the target itself, older than that list, keeps the
// outsider out (0640, of root's group).
TEST(SaveIdentity, TheNewFileNeverLetsInWhomTheTargetKeepsOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user can be taken only with privileges";
  const fs::path folder =
      fs::temp_directory_path() /
      ("tvx-identity-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  const fs::path file = folder / "configuration.xml";
  std::string error;
  ASSERT_TRUE(tvx::files::WriteContent(file.string(), "<old/>\n", &error)) << error;
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  constexpr std::uint32_t kUserObject = 0x01, kUser = 0x02, kGroupObject = 0x04, kMask = 0x10, kOther = 0x20;
  constexpr std::uint32_t kNoId = 0xFFFFFFFF;
  const std::string inherited = AccessList({{kUserObject, 7, kNoId},
                                            {kUser, 6, kOutsider},
                                            {kGroupObject, 5, kNoId},
                                            {kMask, 7, kNoId},
                                            {kOther, 0, kNoId}});
  if (::setxattr(folder.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0) != 0) {
    const int why = errno;
    fs::remove_all(folder);
    GTEST_SKIP() << "this file system keeps no access lists: " << std::strerror(why);
  }
  // The outsider gets into a file that the folder's list lets it into, and
  // not into the target.
  const fs::path probe = folder / "probe";
  const int opened = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  ASSERT_GE(opened, 0);
  const bool probe_opens = OutsiderOpens(opened);
  ::close(opened);
  fs::remove(probe);
  ASSERT_TRUE(probe_opens) << "the outsider cannot reach the folder";
  const int target = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(target, 0);
  ASSERT_FALSE(OutsiderOpens(target)) << "the target must keep the outsider out";
  struct stat before {};
  ASSERT_EQ(::fstat(target, &before), 0);
  ::close(target);

  let_in.clear();
  watching = true;
  const bool saved = tvx::files::ReplaceContent(file.string(), "<new/>\n", &error);
  watching = false;
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(let_in, std::vector<std::string>{}) << "the new file let the outsider in after these steps";

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "saved in place, not through a new file";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  const int saved_file = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(saved_file, 0);
  EXPECT_FALSE(OutsiderOpens(saved_file));
  ::close(saved_file);
  fs::remove_all(folder);
}

}  // namespace
