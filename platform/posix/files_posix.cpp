// Reading and replacing the caller's files on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <tvx/files.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "save_policy.h"

namespace tvx::files {
namespace {

std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    Close();
    fd_ = fd;
  }
  bool Close() {
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};
}  // namespace

ReadResult ReadWhole(const std::string& narrow_path, std::string* content, std::string* reason) {
  const auto fail = [&](ReadResult result, int error) {
    if (reason != nullptr) *reason = std::strerror(error);
    return result;
  };
  // Without waiting: opening a named pipe to read waits for a writer, and
  // what is not a regular file is refused below.
  Descriptor fd(::open(narrow_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == EISDIR) return fail(ReadResult::kFolder, error);
    return fail(error == ENOENT || error == ENOTDIR ? ReadResult::kMissing : ReadResult::kUnreadable, error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(ReadResult::kUnreadable, errno);
  if (S_ISDIR(info.st_mode)) return fail(ReadResult::kFolder, EISDIR);
  if (!S_ISREG(info.st_mode)) {
    if (reason != nullptr) *reason = "not a regular file";
    return ReadResult::kUnreadable;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(ReadResult::kUnreadable, errno);
  }
  std::string data;
  // One allocation of the whole size, not a copy at every doubling.
  if (info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(ReadResult::kUnreadable, errno);
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  *content = std::move(data);
  return ReadResult::kOk;
}

namespace {

// The file a save writes: the final target of the path the caller gave.
struct Target {
  std::string path;
  std::string folder;
  std::string base;
  bool exists = false;
  struct stat info {};
};

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

void Split(const std::string& path, std::string* folder, std::string* base) {
  const std::size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool ResolveTarget(const std::string& given, bool create_missing, Target* target, std::string* error) {
  struct stat link_info {};
  if (::lstat(given.c_str(), &link_info) != 0) {
    if (!create_missing || errno != ENOENT) {
      *error = Reason("cannot resolve the file");
      return false;
    }
    std::string folder;
    Split(given, &folder, &target->base);
    target->folder = RealPath(folder);
    if (target->folder.empty()) {
      *error = Reason("cannot resolve the file's folder");
      return false;
    }
    if (target->base.empty()) {
      *error = "not a regular file";
      return false;
    }
    target->path = Join(target->folder, target->base);
    return true;
  }
  // Follow a symbolic link, so that the link stays and its target is written.
  target->path = RealPath(given);
  if (target->path.empty()) {
    *error = Reason("cannot resolve the file");
    return false;
  }
  Split(target->path, &target->folder, &target->base);
  if (::stat(target->path.c_str(), &target->info) != 0) {
    *error = Reason("cannot examine the file");
    return false;
  }
  if (!S_ISREG(target->info.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  // A file without write permission is read-only, also for a privileged user.
  if ((target->info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
      ::access(target->path.c_str(), W_OK) != 0) {
    *error = "the file is read-only";
    return false;
  }
  target->exists = true;
  return true;
}

// A new file of the given mode (less the process's umask) beside the target,
// under a name nobody else holds: O_EXCL refuses a name that exists, so a
// guessed name costs another attempt, never a file of someone else's. The
// file stays locked while it is open, which tells a save that removes the
// files of killed saves that this one is still running; a name that such a
// removal took before the lock was held is given up for another.
int CreateTemporaryBeside(const Target& target, mode_t mode, std::string* temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = Join(target.folder,
                      TemporaryName(target.base, TemporaryNumber(static_cast<std::uint64_t>(::getpid()))));
    Descriptor fd(::open(temporary->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    struct stat opened {};
    struct stat named {};
    // A file system without locks lets no removal take the file either.
    if (::flock(fd.get(), LOCK_EX) != 0) return fd.release();
    if (::fstat(fd.get(), &opened) == 0 && ::lstat(temporary->c_str(), &named) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      return fd.release();
    }
  }
  errno = EEXIST;
  return -1;
}

// Removes the new files that killed saves of the target left in its folder.
// A file that its save still holds locked is left; so is any that cannot be
// looked at or locked (on a file system without locks none is removed).
void RemoveLeftovers(const Target& target) {
  const auto close_folder = [](DIR* open) { ::closedir(open); };
  std::unique_ptr<DIR, decltype(close_folder)> folder(::opendir(target.folder.c_str()), close_folder);
  if (!folder) return;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (!IsTemporaryName(target.base, name)) continue;
    const std::string path = Join(target.folder, name);
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    struct stat named {};
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &opened) != 0 ||
        !S_ISREG(opened.st_mode) || ::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
      continue;
    }
    ::unlink(path.c_str());
  }
}

// The folder takes no new file for a reason an in-place write does not share.
bool FolderRefusesNewFile(int error) {
  return error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT;
}

// The target may not be replaced by a rename for a reason an in-place write
// does not share: it is a mount point of its own (a file bound over another
// with mount --bind), or the system's security policy lets it be written but
// not unlinked.
bool ReplacementRefused(int error) {
  return error == EBUSY || error == EXDEV || error == EACCES || error == EPERM;
}

// Renames from to the name to, which the save found free: a file that was
// made there since is never replaced (EEXIST). Where the file system has no
// such rename, a second name is made and the first removed; where it has
// neither, the rename replaces what is there.
int RenameToFreeName(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return -1;
  return ::rename(from.c_str(), to.c_str());
}

// The names of a file's extended attributes (through path, or fd when path
// is null); none where the file system keeps none.
bool AttributeNames(const char* path, int fd, std::vector<std::string>* names) {
  names->clear();
  std::vector<char> list;
  for (;;) {
    const ssize_t size = path != nullptr ? ::listxattr(path, nullptr, 0) : ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP || errno == ENOSYS;
    if (size == 0) return true;
    list.resize(static_cast<std::size_t>(size));
    const ssize_t got = path != nullptr ? ::listxattr(path, list.data(), list.size())
                                        : ::flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // it grew meanwhile
    if (got < 0) return false;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const std::string name(list.data() + at);
      at += name.size() + 1;
      if (!name.empty()) names->push_back(name);
    }
    return true;
  }
}

// Gives the new file exactly the target's extended attributes, which hold
// its access list (beyond the permission bits), security label and the
// like; false when they cannot all be given.
bool CopyExtendedAttributes(const std::string& target, int fd) {
  std::vector<std::string> wanted;
  std::vector<std::string> inherited;
  if (!AttributeNames(target.c_str(), -1, &wanted) || !AttributeNames(nullptr, fd, &inherited)) return false;
  // A default access list of the folder gives a new file one of its own.
  for (const std::string& name : inherited) {
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
        ::fremovexattr(fd, name.c_str()) != 0) {
      return false;
    }
  }
  std::vector<char> value;
  for (const std::string& name : wanted) {
    const ssize_t size = ::getxattr(target.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(target.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0 || ::fsetxattr(fd, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) {
      return false;
    }
  }
  return true;
}

// One save's steps on POSIX systems; the policy that orders them is the
// platform's common one (save_policy.h).
class PosixSaveSteps final : public SaveSteps {
 public:
  explicit PosixSaveSteps(std::string given) : given_(std::move(given)) {}

  bool Resolve(bool create_missing, std::string* error) override {
    return ResolveTarget(given_, create_missing, &target_, error);
  }
  bool Exists() const override { return target_.exists; }
  bool HasOtherLinks() const override { return target_.info.st_nlink > 1; }
  std::uint64_t Size() const override { return static_cast<std::uint64_t>(target_.info.st_size); }

  void RemoveLeftTemporaries() override { RemoveLeftovers(target_); }

  bool OpenToCompare() override {
    file_.reset(::open(target_.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return file_.get() >= 0;
  }
  bool ReadToCompare(char* buffer, std::size_t capacity, std::size_t* got) override {
    for (;;) {
      const ssize_t read = ::read(file_.get(), buffer, capacity);
      if (read < 0 && errno == EINTR) continue;
      if (read < 0) return false;
      *got = static_cast<std::size_t>(read);
      return true;
    }
  }
  void EndCompare() override { file_.Close(); }

  Outcome CreateTemporary(std::string* error) override {
    // A replacement starts private and takes the target's permissions
    // later; a new file gets the permissions of any new file there.
    file_.reset(CreateTemporaryBeside(target_, target_.exists ? S_IRUSR | S_IWUSR : 0666, &temporary_));
    if (file_.get() >= 0) return Outcome::kDone;
    if (target_.exists && FolderRefusesNewFile(errno)) return Outcome::kInPlace;
    *error = Reason("cannot create a temporary file beside it");
    return Outcome::kFailed;
  }

  Outcome TakeOverIdentity(std::string* error) override {
    // The owner first: a change of owner clears the set-id bits. Without the
    // privilege to keep the owner or group the file is written in place.
    if (::fchown(file_.get(), target_.info.st_uid, target_.info.st_gid) != 0) {
      if (errno == EPERM) return Outcome::kInPlace;
      *error = Reason("cannot set the owner");
      return Outcome::kFailed;
    }
    // The access list before the permissions: an access list that the
    // folder gave the new file grants nothing while its permissions are
    // still the owner's alone, and would grant its entries once they were
    // the target's.
    if (!CopyExtendedAttributes(target_.path, file_.get())) return Outcome::kInPlace;
    if (::fchmod(file_.get(), target_.info.st_mode & 07777) != 0) {
      *error = Reason("cannot set the permissions");
      return Outcome::kFailed;
    }
    // The system may drop a set-id bit silently; the new file must match.
    struct stat made {};
    if (::fstat(file_.get(), &made) != 0) {
      *error = Reason("cannot examine the temporary file");
      return Outcome::kFailed;
    }
    if (made.st_uid != target_.info.st_uid || made.st_gid != target_.info.st_gid ||
        (made.st_mode & 07777) != (target_.info.st_mode & 07777)) {
      return Outcome::kInPlace;
    }
    return Outcome::kDone;
  }

  bool FinishTemporary(std::string* error) override {
    if (::fsync(file_.get()) != 0) {
      *error = Reason("cannot flush");
      return false;
    }
    return true;
  }

  Outcome RenameOverTarget(std::string* error) override {
    // The new file took over what the target was when it was resolved; a
    // file that has replaced it since is another program's, and stays.
    if (target_.exists) {
      struct stat now {};
      if (::lstat(target_.path.c_str(), &now) != 0) {
        *error = Reason("cannot examine the file");
        return Outcome::kFailed;
      }
      if (now.st_dev != target_.info.st_dev || now.st_ino != target_.info.st_ino) {
        *error = "the file was replaced while it was saved";
        return Outcome::kFailed;
      }
    }
    if ((target_.exists ? ::rename(temporary_.c_str(), target_.path.c_str())
                        : RenameToFreeName(temporary_, target_.path)) != 0) {
      if (target_.exists && ReplacementRefused(errno)) return Outcome::kInPlace;
      *error = Reason(target_.exists ? "cannot replace the file" : "cannot create the file");
      return Outcome::kFailed;
    }
    temporary_.clear();
    // Open until renamed, so that its lock keeps it from other saves'
    // removal; its content is on disk already.
    file_.Close();
    // Make the rename itself durable.
    Descriptor directory(::open(target_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) ::fsync(directory.get());
    return Outcome::kDone;
  }

  void DiscardTemporary() override {
    file_.Close();
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
  }

  bool OpenInPlace(std::uint64_t* size, std::string* error) override {
    file_.reset(::open(target_.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (file_.get() < 0) {
      *error = Reason("cannot open the file");
      return false;
    }
    struct stat now {};
    if (::fstat(file_.get(), &now) != 0) {
      *error = Reason("cannot examine the file");
      return false;
    }
    if (now.st_dev != target_.info.st_dev || now.st_ino != target_.info.st_ino || !S_ISREG(now.st_mode)) {
      *error = "the file was replaced while it was saved";
      return false;
    }
    *size = static_cast<std::uint64_t>(now.st_size);
    return true;
  }

  bool ReadInPlace(std::uint64_t size, std::string* content) override {
    content->assign(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < content->size()) {
      const ssize_t got =
          ::pread(file_.get(), content->data() + done, content->size() - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  bool Reserve(std::uint64_t old_size, std::uint64_t new_size, std::string* error) override {
    // A file-size limit holds for every byte written, also over old
    // content; a reservation does not look at it.
    rlimit size_limit{};
    const bool over_limit = ::getrlimit(RLIMIT_FSIZE, &size_limit) == 0 &&
                            size_limit.rlim_cur != RLIM_INFINITY && new_size > size_limit.rlim_cur;
    if (over_limit || new_size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      errno = EFBIG;
      *error = Reason("cannot reserve room for the new content");
      return false;
    }
    if (new_size == 0) return true;
    const int reserved = ::posix_fallocate(file_.get(), 0, static_cast<off_t>(new_size));
    if (reserved == 0) return true;
    // A reservation that failed part of the way may have grown the file;
    // cutting it back to its old length leaves every old byte. When even
    // that fails, the old bytes still stand, followed by the reserved tail.
    struct stat after {};
    const bool grown =
        ::fstat(file_.get(), &after) == 0 && static_cast<std::uint64_t>(after.st_size) > old_size;
    const bool cut_back = !grown || ::ftruncate(file_.get(), static_cast<off_t>(old_size)) == 0;
    static_cast<void>(cut_back);
    errno = reserved;
    *error = Reason("cannot reserve room for the new content");
    return false;
  }

  bool SetLength(std::uint64_t size) override {
    return ::ftruncate(file_.get(), static_cast<off_t>(size)) == 0;
  }
  bool Flush() override { return ::fsync(file_.get()) == 0; }

  bool CloseInPlace(std::string* error) override {
    if (!file_.Close()) {
      *error = Reason("cannot close");
      return false;
    }
    return true;
  }

  bool StartWriting() override {
    offset_ = 0;
    return true;
  }

  bool WriteOut(const char* data, std::size_t size, std::string* reason) override {
    while (size > 0) {
      const ssize_t written = ::pwrite(file_.get(), data, size, offset_);
      if (written < 0) {
        if (errno == EINTR) continue;
        *reason = Reason("cannot write");
        return false;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
      offset_ += written;
    }
    return true;
  }

  std::string LastReason(const char* what) const override { return Reason(what); }

  ~PosixSaveSteps() { DiscardTemporary(); }
  PosixSaveSteps(const PosixSaveSteps&) = delete;
  PosixSaveSteps& operator=(const PosixSaveSteps&) = delete;

 private:
  std::string given_;
  Target target_;
  std::string temporary_;
  Descriptor file_;  // the temporary or, in place, the target
  off_t offset_ = 0;
};

}  // namespace

bool ReplaceContent(const std::string& narrow_path, std::uint64_t size, const ContentProducer& produce,
                    std::string* error) {
  PosixSaveSteps steps(narrow_path);
  return Save(steps, size, produce, /*create_missing=*/false, error);
}

bool ReplaceContent(const std::string& narrow_path, const ContentProducer& produce, std::string* error) {
  PosixSaveSteps steps(narrow_path);
  return Save(steps, std::nullopt, produce, /*create_missing=*/false, error);
}

bool WriteContent(const std::string& utf8_path, std::uint64_t size, const ContentProducer& produce,
                  std::string* error) {
  PosixSaveSteps steps(utf8_path);
  return Save(steps, size, produce, /*create_missing=*/true, error);
}

}  // namespace tvx::files
