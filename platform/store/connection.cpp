#include "connection.h"

#include <tvx/call_counts.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "names.h"
#include "tvx/machine_store.h"
#include "tvx/registry.h"

namespace tvx::store {
namespace {

constexpr int kSchemaVersion = 1;

// Keys: the two roots have no parent. Names are kept as UTF-16LE as created;
// uname is the upper-cased name as UTF-16BE, so that the index orders
// subkeys by code unit as the registry enumerates them. Ids are never reused,
// so that a handle to a deleted key cannot reach a key created later.
constexpr const char* kSchema = R"sql(
CREATE TABLE keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER,
  name BLOB NOT NULL,
  uname BLOB NOT NULL,
  depth INTEGER NOT NULL
);
CREATE UNIQUE INDEX keys_by_parent ON keys(parent, uname);
CREATE TABLE vals(
  key INTEGER NOT NULL,
  name BLOB NOT NULL,
  uname BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, uname)
) WITHOUT ROWID;
)sql";

constexpr const char* kStatementText[kStatementCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT registry_call",
    "RELEASE registry_call",
    "ROLLBACK TO registry_call",
    "SELECT id, depth FROM keys WHERE parent = ?1 AND uname = ?2",
    "INSERT INTO keys(parent, name, uname, depth) VALUES(?1, ?2, ?3, ?4)",
    "SELECT depth FROM keys WHERE id = ?1",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY uname LIMIT 1 OFFSET ?2",
    "SELECT type, data FROM vals WHERE key = ?1 AND uname = ?2",
    "INSERT INTO vals(key, name, uname, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, uname) DO UPDATE SET type = excluded.type, data = excluded.data "
    "WHERE vals.type IS NOT excluded.type OR vals.data IS NOT excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND uname = ?2",
    "SELECT name, type, data, uname FROM vals WHERE key = ?1 ORDER BY uname LIMIT 1 OFFSET ?2",
    "SELECT name, type, data, uname FROM vals WHERE key = ?1 AND uname >= ?2 ORDER BY uname LIMIT 1",
    "SELECT name, type, data, uname FROM vals WHERE key = ?1 AND uname > ?2 ORDER BY uname LIMIT 1",
    "WITH RECURSIVE below(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent = "
    "below.id) DELETE FROM vals WHERE key IN below",
    "WITH RECURSIVE below(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN below ON keys.parent = "
    "below.id) DELETE FROM keys WHERE id IN below",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY uname",
    "SELECT parent, name, uname FROM keys WHERE id = ?1",
    "SELECT name, uname, type, data FROM vals WHERE key = ?1 ORDER BY uname",
    "SELECT id, name, uname FROM keys WHERE parent = ?1 ORDER BY uname",
    "UPDATE keys SET name = ?2 WHERE id = ?1",
    "UPDATE vals SET name = ?3 WHERE key = ?1 AND uname = ?2",
};

std::string SqliteMessage(sqlite3* db, const std::string& what) {
  return what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Creates the missing folders of the store's path, each 0700: from the
// deepest folder that exists down, without a call or a copy of the path per
// level (a path may hold as many levels as a command line holds slashes).
bool CreateFolders(const std::string& folder, std::string* message) {
  std::string text = folder;  // cut at one slash at a time by a NUL in its place
  const auto is_folder = [&text](std::size_t end) {
    const char kept = text[end];
    text[end] = '\0';
    struct stat info {};
    const bool found = ::stat(text.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    text[end] = kept;
    return found;
  };
  std::vector<std::size_t> missing;  // where the text of each missing folder ends, deepest first
  for (std::size_t end = text.size(); end > 0 && !is_folder(end);) {
    missing.push_back(end);
    std::size_t slash = text.rfind('/', end - 1);
    if (slash == std::string::npos) break;
    while (slash > 0 && text[slash - 1] == '/') --slash;
    end = slash;
  }
  for (auto end = missing.rbegin(); end != missing.rend(); ++end) {
    const char kept = text[*end];
    text[*end] = '\0';
    const bool made = ::mkdir(text.c_str(), 0700) == 0 || errno == EEXIST;
    const int error = errno;
    text[*end] = kept;
    if (!made) {
      *message = "cannot create folder " + text.substr(0, *end) + ": " + std::strerror(error);
      return false;
    }
  }
  return true;
}

// The file is made here rather than by SQLite so that it is 0600 from the
// start; SQLite gives its journal files the mode of the database file.
bool CreateStoreFile(const std::string& path, std::string* message) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *message = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int QueryInt(sqlite3* db, const char* sql, int* value) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      *value = sqlite3_column_int(statement, 0);
      rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(statement);
  return rc;
}

int InsertRoot(sqlite3* db, std::int64_t id, std::u16string_view name) {
  sqlite3_stmt* statement = nullptr;
  int rc =
      sqlite3_prepare_v2(db, "INSERT INTO keys(id, parent, name, uname, depth) VALUES(?1, NULL, ?2, ?3, 0)",
                         -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    const std::string bytes = NameBytes(name);
    const std::string upper = UpperNameKey(name);
    sqlite3_bind_int64(statement, 1, id);
    sqlite3_bind_blob(statement, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(statement, 3, upper.data(), static_cast<int>(upper.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  return rc;
}

// Makes the tables of a new store; checks the version of an existing one.
long PrepareSchema(sqlite3* db, std::string* message) {
  int version = 0;
  int rc = QueryInt(db, "PRAGMA user_version", &version);
  if (rc == SQLITE_OK && version == 0) {
    rc = Exec(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) {
      rc = QueryInt(db, "PRAGMA user_version", &version);  // another process may have been first
      if (rc == SQLITE_OK && version == 0) {
        rc = Exec(db, kSchema);
        if (rc == SQLITE_OK) rc = InsertRoot(db, kLocalMachineId, u"HKEY_LOCAL_MACHINE");
        if (rc == SQLITE_OK) rc = InsertRoot(db, kCurrentUserId, u"HKEY_CURRENT_USER");
        if (rc == SQLITE_OK) rc = Exec(db, "PRAGMA user_version = 1");
        if (rc == SQLITE_OK) version = kSchemaVersion;
      }
      if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
      if (rc != SQLITE_OK) Exec(db, "ROLLBACK");
    }
  }
  if (rc != SQLITE_OK) {
    *message = SqliteMessage(db, "cannot prepare the store");
    return ErrorFor(rc);
  }
  if (version != kSchemaVersion) {
    *message = "the store has an unknown layout (version " + std::to_string(version) + ")";
    return reg::kBadDatabase;
  }
  return reg::kOk;
}

// SQLite counts its memory under a lock of its own on every allocation, for
// statistics the store never asks for. Turned off before the library's first
// use in the process; a process that used SQLite before keeps its setting.
void LeaveMemoryUncounted() {
  static const int result = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  static_cast<void>(result);
}

long OpenStore(State& state, std::string* message) {
  LeaveMemoryUncounted();
  if (state.path.empty()) state.path = DefaultPath();
  if (state.path.empty()) {
    *message = "no store path: neither AVCONFIG_STORE, XDG_STATE_HOME nor HOME is set";
    return reg::kBadDatabase;
  }
  const std::filesystem::path path(state.path);
  if (!CreateFolders(path.parent_path().native(), message) || !CreateStoreFile(state.path, message)) {
    return reg::kBadDatabase;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(state.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *message = SqliteMessage(db, "cannot open " + state.path);
    sqlite3_close_v2(db);
    return reg::kBadDatabase;
  }
  sqlite3_busy_timeout(db, state.busy_timeout_ms);
  sqlite3_extended_result_codes(db, 0);
  // A write-ahead log with full syncs: a kill or crash in the middle of a
  // transaction leaves the store as it was before it.
  int journal_rc = Exec(db, "PRAGMA journal_mode = WAL");
  if (journal_rc == SQLITE_OK) journal_rc = Exec(db, "PRAGMA synchronous = FULL");
  if (journal_rc != SQLITE_OK) {
    *message = SqliteMessage(db, "cannot open " + state.path);
    sqlite3_close_v2(db);
    return ErrorFor(journal_rc);
  }
  long result = PrepareSchema(db, message);
  for (int i = 0; result == reg::kOk && i < kStatementCount; ++i) {
    rc = sqlite3_prepare_v3(db, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT, &state.statements[i],
                            nullptr);
    if (rc != SQLITE_OK) {
      *message = SqliteMessage(db, "cannot prepare the store");
      result = ErrorFor(rc);
    }
  }
  if (result != reg::kOk) {
    for (sqlite3_stmt*& statement : state.statements) {
      sqlite3_finalize(statement);
      statement = nullptr;
    }
    sqlite3_close_v2(db);
    return result;
  }
  state.db = db;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  state.opened_path = error ? state.path : absolute.string();
  return reg::kOk;
}

// Closes the store when the library is unloaded or the process ends, so
// that the write-ahead log is folded back into the file.
struct Closer {
  ~Closer() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    CloseStore(state);
    state.shut_down = true;
  }
};

}  // namespace

State& GetState() {
  // Never destroyed: registry calls from other libraries' static destructors
  // must find the mutex in place.
  static State* const state = new State;
  return *state;
}

long ErrorFor(int sqlite_result) {
  switch (sqlite_result & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return reg::kOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return reg::kBusy;
    case SQLITE_NOMEM:
      return reg::kOutOfMemory;
    case SQLITE_TOOBIG:
      return reg::kInvalidParameter;
    default:
      return reg::kBadDatabase;
  }
}

long EnsureOpen(State& state, std::string* message) {
  static Closer closer;
  std::string ignored;
  if (message == nullptr) message = &ignored;
  if (state.shut_down) {
    *message = "the store is closed: the process is ending";
    return reg::kBadDatabase;
  }
  if (state.db != nullptr) return reg::kOk;
  return OpenStore(state, message);
}

void CloseStore(State& state) {
  if (state.db == nullptr) return;
  // A transaction still open here belongs to a call that never ended: it is
  // rolled back, never committed.
  if (!sqlite3_get_autocommit(state.db)) Exec(state.db, "ROLLBACK");
  for (sqlite3_stmt*& statement : state.statements) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  // The read-only connection first, so that closing the last writing one
  // folds the write-ahead log back into the file.
  CloseSnapshot(state);
  sqlite3_close_v2(state.db);
  state.db = nullptr;
  state.opened_path.clear();
  ForgetTouched(state);
  state.scope_transaction = false;
  ForgetKeys(state);
  ForgetPendingMachineKey(state);
  ++state.generation;
}

int RunSimple(State& state, Statement statement) {
  StatementUse use(state, statement);
  return sqlite3_step(use.get()) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(state.db);
}

Call::Call(State& state, bool writes, bool single_write) : state_(state), lock_(state.mutex) {
  // A scope that committed early holds no transaction any more: what is
  // called in it after that is a call of its own.
  if (state_.scope_depth > 0 && !state_.scope_committed) {
    status_ = state_.scope_status;
    if (status_ == reg::kOk && state_.scope_transaction && writes && !single_write) {
      status_ = ErrorFor(RunSimple(state_, kSavepoint));
      savepoint_ = status_ == reg::kOk;
    }
    return;
  }
  status_ = EnsureOpen(state_, nullptr);
  if (status_ != reg::kOk) return;
  status_ = ErrorFor(RunSimple(state_, kBeginImmediate));
  own_transaction_ = status_ == reg::kOk;
  if (own_transaction_) changes_at_begin_ = sqlite3_total_changes64(state_.db);
}

long Call::BeginWrites() {
  if (savepoint_ || own_transaction_ || state_.scope_depth == 0 || state_.scope_committed ||
      !state_.scope_transaction) {
    return reg::kOk;
  }
  const long status = ErrorFor(RunSimple(state_, kSavepoint));
  savepoint_ = status == reg::kOk;
  return status;
}

Call::~Call() {
  if (!finished_) Undo();
}

void Call::Undo() {
  finished_ = true;
  // Keys created by what is rolled back are gone again.
  if (own_transaction_ || savepoint_) ForgetKeys(state_);
  if (state_.db == nullptr) return;
  if (own_transaction_) {
    if (!sqlite3_get_autocommit(state_.db)) RunSimple(state_, kRollback);
  } else if (savepoint_) {
    if (!sqlite3_get_autocommit(state_.db)) {
      RunSimple(state_, kRollbackToSavepoint);
      RunSimple(state_, kReleaseSavepoint);
    }
  }
  // An error that ended the scope's transaction fails the rest of the scope,
  // so that it cannot commit a part of its work.
  if (state_.scope_depth > 0 && state_.scope_transaction && sqlite3_get_autocommit(state_.db)) {
    ForgetKeys(state_);
    state_.scope_transaction = false;
    state_.scope_status = reg::kBadDatabase;
  }
}

long Call::Finish(long result) {
  if (finished_) return result;
  if (result != reg::kOk) {
    Undo();
    return result;
  }
  finished_ = true;
  if (state_.db == nullptr) return result;
  if (own_transaction_) {
    // A transaction that changed rows is synced when it commits.
    if (sqlite3_total_changes64(state_.db) != changes_at_begin_) counts::Count(counts::kDiskSync);
    const int rc = RunSimple(state_, kCommit);
    if (rc != SQLITE_OK) {
      if (!sqlite3_get_autocommit(state_.db)) RunSimple(state_, kRollback);
      return ErrorFor(rc);
    }
  } else if (savepoint_) {
    const int rc = RunSimple(state_, kReleaseSavepoint);
    if (rc != SQLITE_OK) {
      finished_ = false;
      Undo();
      return ErrorFor(rc);
    }
  }
  return result;
}

}  // namespace tvx::store
