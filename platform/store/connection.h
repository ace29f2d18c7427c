// The process's one connection to the machine store, shared by everything
// in the process that uses the registry (the module, the settings library,
// the host), and the transaction rules around it.
#pragma once

#include <sqlite3.h>
#include <tvx/registry.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tvx::store {

// The prepared statements, one of each per connection.
enum Statement : int {
  kBeginImmediate,
  kCommit,
  kRollback,
  kSavepoint,
  kReleaseSavepoint,
  kRollbackToSavepoint,
  kFindChild,
  kInsertKey,
  kKeyDepth,
  kChildAt,
  kGetValue,
  kSetValue,
  kDeleteValue,
  kValueAt,
  kValueFrom,
  kValueAfter,
  kDeleteTreeValues,
  kDeleteTreeKeys,
  kChildNames,
  kKeyParent,
  kValuesOfKey,
  kChildrenOfKey,
  kRenameKey,
  kRenameValue,
  kStatementCount,
};

inline constexpr std::int64_t kLocalMachineId = 1;
// The largest value a call scope keeps in memory once read: records and
// settings are a few bytes; long lists are read where they are needed.
inline constexpr std::size_t kCachedValueBytes = 4096;
inline constexpr std::int64_t kCurrentUserId = 2;

// What an open key handle points at. The generation ties it to the store
// file that was selected when it was opened.
struct KeyObject {
  std::int64_t id = 0;
  std::uint32_t access = 0;
  std::uint64_t generation = 0;
  bool open = false;
};

struct State {
  std::mutex mutex;
  std::string path;  // empty: DefaultPath() at first use
  // The store file open, by an absolute path: what lies beside it (its machine
  // key) is found there also after the process moved to another folder.
  std::string opened_path;
  int busy_timeout_ms = 5000;
  sqlite3* db = nullptr;
  sqlite3_stmt* statements[kStatementCount] = {};
  std::uint64_t generation = 1;
  bool shut_down = false;

  // Call scopes: depth of nesting; the outermost opens the transaction.
  int scope_depth = 0;
  bool scope_transaction = false;
  long scope_status = 0;         // the error every call of a failed scope returns
  bool scope_abandoned = false;  // the outermost scope rolls back instead of committing
  bool scope_committed = false;  // the outermost scope committed before its end

  // Every key object made, open or closed. A closed one waits in free_keys
  // for the next open, so that opening and closing keys allocates nothing
  // once the process has had that many open at once; none is freed, so that
  // a handle used after it was closed is found closed.
  std::unordered_set<const KeyObject*> key_objects;
  std::vector<KeyObject*> free_keys;  // capacity for every key object

  // What the scope's transaction changed: the values of a key, or a tree (a
  // key created, or one about to be deleted), by path from its root. The
  // net change set compares these with the store as last committed.
  struct Touched {
    bool tree = false;
    std::int64_t root = 0;
    std::vector<std::string> upper_names;  // as UpperNameKey gives them
    std::vector<std::u16string> names;
  };
  std::vector<Touched> touched;
  std::unordered_set<std::int64_t> touched_values;  // key ids noted for their values
  bool touched_unknown = false;  // a change could not be noted: the net change set is unknown
  // A read-only connection to the same file: the store as last committed.
  sqlite3* snapshot = nullptr;
  sqlite3_stmt* snapshot_statements[kStatementCount] = {};

  // A machine key made inside an abandoned unit of work: kept here, never
  // written to its file, until the unit of work ends.
  bool pending_machine_key = false;
  unsigned char pending_machine_key_bytes[32] = {};
  // The last problem met with the machine key, for TakeMachineKeyProblem.
  std::string machine_key_problem;

  // What the connection learned about keys while a call scope's transaction
  // is open. No other process writes then, so it stays true until this
  // connection deletes a key or undoes work; that, and the end of the scope,
  // forget all of it. Without it every open would walk its path in SQL and
  // every step of a subkey or value enumeration would skip all the names
  // before it, which makes enumerating a large key quadratic.
  struct KeyCache {
    // (key id, upper-cased name) as the caches below look names up.
    // Names are short: eight bytes at a time, multiplied and rotated.
    struct NameKeyHash {
      std::size_t operator()(const std::pair<std::int64_t, std::string>& key) const noexcept {
        constexpr std::uint64_t kFactor = 0x9E3779B97F4A7C15u;
        const char* bytes = key.second.data();
        std::size_t size = key.second.size();
        std::uint64_t hash = (static_cast<std::uint64_t>(key.first) * kFactor) ^ size;
        for (; size >= 8; bytes += 8, size -= 8) {
          std::uint64_t word = 0;
          std::memcpy(&word, bytes, 8);
          hash = (std::rotl(hash, 23) ^ word) * kFactor;
        }
        if (size > 0) {
          std::uint64_t word = 0;
          std::memcpy(&word, bytes, size);
          hash = (std::rotl(hash, 23) ^ word) * kFactor;
        }
        return static_cast<std::size_t>(hash ^ (hash >> 29));
      }
    };
    using NameKey = std::pair<std::int64_t, std::string>;
    std::unordered_map<NameKey, std::int64_t, NameKeyHash> children;  // (parent, upper name) -> id
    // Paths opened below a key, whole: (parent, upper-cased path as given) ->
    // id, so that opening a key again costs one lookup instead of a walk.
    std::unordered_map<NameKey, std::int64_t, NameKeyHash> paths;
    std::unordered_map<std::int64_t, std::int64_t> depths;  // id -> depth
    std::unordered_map<std::int64_t, std::vector<std::u16string>>
        subkeys;  // id -> names in enumeration order
    // Where the last value enumeration of each key stands, so that the next
    // step seeks past the name it gave instead of skipping index names:
    // kept until a value of that key is written or deleted.
    struct ValuePosition {
      std::uint32_t index = 0;
      std::string upper_name;
    };
    std::unordered_map<std::int64_t, ValuePosition> value_positions;  // id -> last step
    // Values read or written in this scope (present or known to be missing),
    // kept as the store now holds them: every write and delete of a value
    // updates its entry. Values larger than kCachedValueBytes are not kept.
    struct CachedValue {
      bool present = false;
      std::uint32_t type = 0;
      std::string data;
    };
    std::unordered_map<NameKey, CachedValue, NameKeyHash> values;  // (key id, upper name) -> value
  } key_cache;

  // The name a call looks up in key_cache, kept here so that its buffer
  // serves one call after another (every call holds the mutex).
  KeyCache::NameKey lookup;
};

// Whether key_cache may be used: a call scope holds the store's write lock.
inline bool KeyCacheUsable(const State& state) { return state.scope_depth > 0 && state.scope_transaction; }
inline void ForgetKeys(State& state) { state.key_cache = State::KeyCache{}; }

State& GetState();

// Opens the selected store when it is not open yet. kOk or the error every
// call meets; message (may be null) says why. Caller holds the mutex.
long EnsureOpen(State& state, std::string* message);
void CloseStore(State& state);

// Forgets a machine key kept for an abandoned unit of work.
void ForgetPendingMachineKey(State& state);

// The net change set of the scope's transaction (net_changes.cpp). Caller
// holds the mutex, inside a scope's transaction.
void NoteValuesChanged(State& state, std::int64_t id);
void NoteTreeChanged(State& state, std::int64_t id);
void ForgetTouched(State& state);
// The changes of the scope's transaction against the store as last
// committed, or the error that kept them from being compared.
long NetChanges(State& state, std::vector<reg::Change>* changes);
// Whether the scope's transaction changes anything on balance; true when
// that cannot be told. When it does, the keys and values that the store had
// before get back the spelling it gave them where the transaction wrote only
// their case otherwise, so that committing leaves the spelling of a name out
// of the change, as the change set does.
bool HasNetChanges(State& state);
void CloseSnapshot(State& state);

// A Win32 error for an SQLite result.
long ErrorFor(int sqlite_result);

// Runs a statement that returns no rows (BEGIN, COMMIT, ...); an SQLite result.
int RunSimple(State& state, Statement statement);

// Resets a statement and clears its bindings when it goes out of scope.
class StatementUse {
 public:
  StatementUse(State& state, Statement statement) : statement_(state.statements[statement]) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

// One registry call: holds the mutex, and makes the call a transaction of its
// own outside a call scope (a savepoint inside one, for calls that write), so
// that a call that fails half way leaves nothing behind.
class Call {
 public:
  // single_write: the call changes the store with exactly one statement,
  // which SQLite applies whole or not at all, so it needs no savepoint; or
  // it calls BeginWrites before its first change.
  Call(State& state, bool writes, bool single_write = false);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // kOk when the call may go on; otherwise the error it returns.
  long status() const { return status_; }
  State& state() { return state_; }
  // Opens the savepoint of a call inside a scope before the first of several
  // changes (once; nothing to do outside a scope, where the call is a
  // transaction of its own). kOk or the error the call returns.
  long BeginWrites();
  // Ends the call with its result: commits (or releases the savepoint) when
  // result is kOk or one of the results that change nothing, otherwise
  // undoes what the call did. Returns the call's final result.
  long Finish(long result);

 private:
  void Undo();

  State& state_;
  std::unique_lock<std::mutex> lock_;
  long status_ = 0;
  bool own_transaction_ = false;
  std::int64_t changes_at_begin_ = 0;  // the connection's total changes when the call's transaction began
  bool savepoint_ = false;
  bool finished_ = false;
};

}  // namespace tvx::store
