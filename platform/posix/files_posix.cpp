// Reading and replacing the caller's files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <tvx/files.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tvx::files {
namespace {

std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, const std::string& content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

ReadResult ReadWhole(const std::string& narrow_path, std::string* content) {
  Descriptor fd(::open(narrow_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return errno == ENOENT || errno == ENOTDIR ? ReadResult::kMissing : ReadResult::kUnreadable;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ReadResult::kUnreadable;
  std::string data;
  // One allocation of the whole size, not a copy at every doubling.
  if (info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadResult::kUnreadable;
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  *content = std::move(data);
  return ReadResult::kOk;
}

bool ReplaceContent(const std::string& narrow_path, const std::string& content, std::string* error) {
  // Follow a symbolic link, so that the link stays and its target is replaced.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(narrow_path.c_str(), nullptr), &std::free);
  if (!resolved) {
    *error = Reason("cannot resolve the file");
    return false;
  }
  const std::string target = resolved.get();
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) {
    *error = Reason("cannot examine the file");
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  // A file without write permission is read-only, also for a privileged user.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(target.c_str(), W_OK) != 0) {
    *error = "the file is read-only";
    return false;
  }

  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = folder + (folder == "/" ? "" : "/") + "." + base + ".XXXXXX";
  Descriptor fd(::mkstemp(temporary.data()));
  if (fd.get() < 0) {
    *error = Reason("cannot create a temporary file beside it");
    return false;
  }
  const auto fail = [&](const char* what) {
    *error = Reason(what);
    ::close(fd.release());
    ::unlink(temporary.c_str());
    return false;
  };
  if (::fchmod(fd.get(), info.st_mode & 07777) != 0) return fail("cannot set the permissions");
  // Keeping the owner needs privileges; without them the file stays the caller's.
  if (::fchown(fd.get(), info.st_uid, info.st_gid) != 0 && errno != EPERM)
    return fail("cannot set the owner");
  if (!WriteAll(fd.get(), content)) return fail("cannot write");
  if (::fsync(fd.get()) != 0) return fail("cannot flush");
  if (::close(fd.release()) != 0) {
    *error = Reason("cannot close");
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    *error = Reason("cannot replace the file");
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the rename itself durable.
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
  return true;
}

}  // namespace tvx::files
