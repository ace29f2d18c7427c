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
#include "names.h"
#include "tvx/machine_store.h"
#include "tvx/registry.h"

namespace tvx::store {
namespace {

static_assert(sizeof(State::pending_machine_key_bytes) == kMachineKeyBytes);

// Where an older build kept the key: HKLM\SOFTWARE\Trevaux\MachineKey, value "Key".
constexpr std::u16string_view kOldKeyPath[] = {u"SOFTWARE", u"Trevaux", u"MachineKey"};
constexpr std::u16string_view kOldKeyValue = u"Key";

std::string KeyPathOf(const State& state) {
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

// A statement of its own, finalized when it goes out of scope.
class OwnStatement {
 public:
  OwnStatement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~OwnStatement() { sqlite3_finalize(statement_); }
  OwnStatement(const OwnStatement&) = delete;
  OwnStatement& operator=(const OwnStatement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return statement_; }
  void BindName(int index, std::u16string_view name) {
    const std::string upper = UpperNameKey(name);
    sqlite3_bind_blob(statement_, index, upper.data(), static_cast<int>(upper.size()), SQLITE_TRANSIENT);
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

struct OldKey {
  bool found = false;
  std::int64_t key_id = 0;
  std::uint32_t type = 0;
  std::string data;
  ~OldKey() { explicit_bzero(data.data(), data.size()); }
};

// The old value, if the store holds one; false on an SQLite error.
bool FindOldKey(sqlite3* db, OldKey* old) {
  OwnStatement find(
      db,
      "SELECT k3.id, v.type, v.data FROM keys k1 JOIN keys k2 ON k2.parent = k1.id "
      "JOIN keys k3 ON k3.parent = k2.id JOIN vals v ON v.key = k3.id "
      "WHERE k1.parent = ?1 AND k1.uname = ?2 AND k2.uname = ?3 AND k3.uname = ?4 AND v.uname = ?5");
  if (!find.ok()) return false;
  sqlite3_bind_int64(find.get(), 1, kLocalMachineId);
  find.BindName(2, kOldKeyPath[0]);
  find.BindName(3, kOldKeyPath[1]);
  find.BindName(4, kOldKeyPath[2]);
  find.BindName(5, kOldKeyValue);
  const int step = sqlite3_step(find.get());
  if (step == SQLITE_DONE) return true;
  if (step != SQLITE_ROW) return false;
  old->found = true;
  old->key_id = sqlite3_column_int64(find.get(), 0);
  old->type = static_cast<std::uint32_t>(sqlite3_column_int64(find.get(), 1));
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(find.get(), 2));
  old->data.assign(bytes == nullptr ? "" : bytes,
                   static_cast<std::size_t>(sqlite3_column_bytes(find.get(), 2)));
  return true;
}

// Deletes the old value, and its key when nothing else is left in it.
bool DeleteOldKey(sqlite3* db, const OldKey& old) {
  OwnStatement value(db, "DELETE FROM vals WHERE key = ?1 AND uname = ?2");
  if (!value.ok()) return false;
  sqlite3_bind_int64(value.get(), 1, old.key_id);
  value.BindName(2, kOldKeyValue);
  if (sqlite3_step(value.get()) != SQLITE_DONE) return false;
  OwnStatement key(db,
                   "DELETE FROM keys WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM vals WHERE key = ?1) "
                   "AND NOT EXISTS (SELECT 1 FROM keys WHERE parent = ?1)");
  if (!key.ok()) return false;
  sqlite3_bind_int64(key.get(), 1, old.key_id);
  return sqlite3_step(key.get()) == SQLITE_DONE;
}

// Makes the key file at path with key unless it exists; *same tells whether
// the file holds key afterwards. False with message when it cannot be made.
bool KeyInFile(const std::string& path, const unsigned char* key, bool* same, std::string* message) {
  bool existed = false;
  if (!WriteKeyFile(path, key, &existed, message)) return false;
  *same = true;
  if (existed) {
    KeyBytes in_file;
    std::string ignored;
    *same = ReadKeyFile(path, in_file.bytes, &ignored) == KeyFile::kRead &&
            std::memcmp(in_file.bytes, key, kMachineKeyBytes) == 0;
  }
  return true;
}

// Inside a transaction: the key file gets the old key (or already has it),
// then the value goes. When the key file holds another key already, that
// one stays the machine's and the old key goes to a file of its own beside
// it, so that neither is lost; notice then says so. False with message when
// the store must stay as it is.
bool MoveOldKey(sqlite3* db, const std::string& path, std::string* notice, std::string* message) {
  OldKey old;
  if (!FindOldKey(db, &old)) {
    *message = std::string("cannot read the store: ") + sqlite3_errmsg(db);
    return false;
  }
  if (!old.found) return true;  // another process was first
  // A value that is no key opened nothing; it goes without a file.
  if (old.type == reg::kTypeBinary && old.data.size() == kMachineKeyBytes) {
    const auto* key = reinterpret_cast<const unsigned char*>(old.data.data());
    bool same = false;
    if (!KeyInFile(path, key, &same, message)) return false;
    if (!same) {
      const std::string aside = path + ".old";
      if (!KeyInFile(aside, key, &same, message)) return false;
      if (!same) {
        *message = "the store holds the machine key of an older build, and both " + path + " and " + aside +
                   " hold other keys; the older key was left in the store";
        return false;
      }
      *notice = "the store held the machine key of an older build, and " + path +
                " holds another key: the older key was moved to " + aside +
                ", and the values sealed with it cannot be read";
    }
  }
  if (!DeleteOldKey(db, old)) {
    *message = std::string("cannot delete the machine key from the store: ") + sqlite3_errmsg(db);
    return false;
  }
  return true;
}

// Moves the old key in one transaction of its own; a problem is kept for
// TakeMachineKeyProblem.
void MoveInTransaction(State& state, sqlite3* db, const std::string& path) {
  std::string message;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.machine_key_problem =
        "cannot move the machine key out of the store into " + path + ": " + sqlite3_errmsg(db);
    return;
  }
  std::string notice;
  const bool moved = MoveOldKey(db, path, &notice, &message);
  if (moved && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
    if (!notice.empty()) state.machine_key_problem = notice;
    return;
  }
  if (moved)
    message = "cannot move the machine key out of the store into " + path + ": " + sqlite3_errmsg(db);
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  state.machine_key_problem = message;
}

}  // namespace

void MoveMachineKeyOutOfStore(State& state, sqlite3* db) {
  {
    OldKey old;
    if (FindOldKey(db, &old) && !old.found) return;  // the usual case: nothing to move
  }
  const std::string path = KeyPathOf(state);
  // The deleted key must not linger in the file's free space.
  int secure_delete = 0;
  {
    OwnStatement query(db, "PRAGMA secure_delete");
    if (query.ok() && sqlite3_step(query.get()) == SQLITE_ROW)
      secure_delete = sqlite3_column_int(query.get(), 0);
  }
  sqlite3_exec(db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr);
  MoveInTransaction(state, db, path);
  if (secure_delete == 0) sqlite3_exec(db, "PRAGMA secure_delete = OFF", nullptr, nullptr, nullptr);
}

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
  // Opening the store first moves a key an older build left in it.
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
