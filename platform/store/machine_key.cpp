// The machine key of the settings library's protection at rest, in a file of
// its own beside the store: 32 random bytes, 0600, nothing else. Kept out of
// the store so that neither a copy of the store file nor a .reg export of it
// carries the key that opens its protected values.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "connection.h"
#include "tvx/machine_store.h"
#include "tvx/registry.h"

namespace tvx::store {
namespace {

static_assert(sizeof(State::pending_machine_key_bytes) == kMachineKeyBytes);

std::string KeyPathOf(const State& state) {
  if (!state.opened_path.empty()) return state.opened_path + ".key";
  return (state.path.empty() ? DefaultPath() : state.path) + ".key";
}

// A key's bytes, wiped when they go out of scope.
struct KeyBytes {
  unsigned char bytes[kMachineKeyBytes] = {};
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes() { explicit_bzero(bytes, sizeof bytes); }
};

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

enum class KeyFile { kRead, kMissing, kUnusable };

// Reads the key file, which must be a regular file (not a link to one) of
// exactly the key's size.
KeyFile ReadKeyFile(const std::string& path, unsigned char* key, std::string* message) {
  // Non-blocking, so that a FIFO put in its place cannot hold the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *message = "the machine key file " + path +
                 " is missing: the values protected at rest in the store cannot be read";
      return KeyFile::kMissing;
    }
    *message = errno == ELOOP ? "the machine key file " + path + " is a symbolic link"
                              : SystemError("cannot open the machine key file " + path);
    return KeyFile::kUnusable;
  }
  struct stat info {};
  KeyFile result = KeyFile::kUnusable;
  if (::fstat(fd, &info) != 0) {
    *message = SystemError("cannot read the machine key file " + path);
  } else if (!S_ISREG(info.st_mode)) {
    *message = "the machine key file " + path + " is not a regular file";
  } else if (info.st_size != static_cast<off_t>(kMachineKeyBytes)) {
    *message = "the machine key file " + path + " holds " + std::to_string(info.st_size) +
               " bytes, not a key of " + std::to_string(kMachineKeyBytes);
  } else {
    std::size_t filled = 0;
    while (filled < kMachineKeyBytes) {
      const ssize_t got = ::read(fd, key + filled, kMachineKeyBytes - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled == kMachineKeyBytes) {
      result = KeyFile::kRead;
    } else {
      explicit_bzero(key, kMachineKeyBytes);
      *message = SystemError("cannot read the machine key file " + path);
    }
  }
  ::close(fd);
  return result;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Makes the key file with key unless one exists already (then *existed is
// set and nothing is written). The key is written whole into a temporary
// file and linked into place, so that no reader ever sees a part of it and
// two processes making one at the same time cannot both succeed. True when
// the file is in place, synced with its folder.
bool WriteKeyFile(const std::string& path, const unsigned char* key, bool* existed, std::string* message) {
  *existed = false;
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    *message = SystemError("cannot create the machine key file " + path);
    return false;
  }
  // mkostemp asks for 0600, which the umask could narrow further; the owner
  // must keep read and write whatever the umask says.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, key, kMachineKeyBytes) && ::fsync(fd) == 0;
  if (!ok) *message = SystemError("cannot write the machine key file " + path);
  if (::close(fd) != 0 && ok) {
    ok = false;
    *message = SystemError("cannot write the machine key file " + path);
  }
  if (ok && ::link(temporary.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      *existed = true;
    } else {
      ok = false;
      *message = SystemError("cannot create the machine key file " + path);
    }
  }
  ::unlink(temporary.c_str());
  if (ok && !*existed) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0 || ::fsync(folder_fd) != 0) {
      ok = false;
      *message = SystemError("cannot sync the folder of the machine key file " + path);
    }
    if (folder_fd >= 0) ::close(folder_fd);
  }
  return ok;
}

bool FreshKey(unsigned char* key, std::string* message) {
  std::size_t filled = 0;
  while (filled < kMachineKeyBytes) {
    const ssize_t got = ::getrandom(key + filled, kMachineKeyBytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *message = SystemError("cannot make a machine key");
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

void ForgetPendingMachineKey(State& state) {
  explicit_bzero(state.pending_machine_key_bytes, sizeof state.pending_machine_key_bytes);
  state.pending_machine_key = false;
}

std::string MachineKeyPath() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return KeyPathOf(state);
}

long MachineKey(bool create, unsigned char key[kMachineKeyBytes], std::string* message) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::string ignored;
  if (message == nullptr) message = &ignored;
  message->clear();
  const long opened = EnsureOpen(state, message);
  if (opened != reg::kOk) return opened;
  if (state.pending_machine_key) {
    std::memcpy(key, state.pending_machine_key_bytes, kMachineKeyBytes);
    return reg::kOk;
  }
  const std::string path = KeyPathOf(state);
  const auto problem = [&](long rc) {
    state.machine_key_problem = *message;
    return rc;
  };
  KeyFile read = ReadKeyFile(path, key, message);
  if (read == KeyFile::kRead) return reg::kOk;
  if (read == KeyFile::kUnusable) return problem(reg::kBadDatabase);
  if (!create) return problem(reg::kFileNotFound);

  KeyBytes fresh;
  if (!FreshKey(fresh.bytes, message)) return problem(reg::kBadDatabase);
  if (state.scope_depth > 0 && state.scope_abandoned) {
    std::memcpy(state.pending_machine_key_bytes, fresh.bytes, kMachineKeyBytes);
    state.pending_machine_key = true;
    std::memcpy(key, fresh.bytes, kMachineKeyBytes);
    return reg::kOk;
  }
  bool existed = false;
  if (!WriteKeyFile(path, fresh.bytes, &existed, message)) return problem(reg::kBadDatabase);
  if (existed) {  // another process was first: its key is the machine's
    read = ReadKeyFile(path, key, message);
    if (read == KeyFile::kRead) return reg::kOk;
    return problem(read == KeyFile::kMissing ? reg::kFileNotFound : reg::kBadDatabase);
  }
  std::memcpy(key, fresh.bytes, kMachineKeyBytes);
  return reg::kOk;
}

std::string TakeMachineKeyProblem() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::string problem;
  problem.swap(state.machine_key_problem);
  return problem;
}

}  // namespace tvx::store
