// The net change set of a scope's transaction on the machine store.
//
// Each write of the scope notes what it changed: the values of one key, or a
// whole tree (a key created, or a key about to be deleted with everything
// below it), by path. At the end the noted places are compared, as they are
// in the transaction and as they are in the store as last committed (read
// through a second, read-only connection, which sees no uncommitted work):
// a unit of work whose writes cancel out, or only write what was there,
// changes nothing, and its transaction is rolled back instead of committed,
// so that nothing is synced. The same comparison is the change set a dry run
// lists. The spelling of a name is no part of it: one that commits gives the
// keys and values the store had their spelling back first.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connection.h"
#include "names.h"

namespace tvx::store {
namespace {

constexpr Statement kSnapshotStatements[] = {kFindChild, kValuesOfKey, kChildrenOfKey, kKeyParent};

// The separator of upper-cased names in a place's text: the UTF-16BE bytes
// of a backslash, which no name holds.
const std::string kSeparator("\0\\", 2);

struct Reader {
  sqlite3* db;
  sqlite3_stmt* const* statements;
};

// Resets a statement of either connection when it goes out of scope.
class Use {
 public:
  Use(const Reader& reader, Statement statement) : statement_(reader.statements[statement]) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

std::string Blob(sqlite3_stmt* statement, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  const int size = sqlite3_column_bytes(statement, column);
  return bytes == nullptr || size <= 0 ? std::string() : std::string(bytes, static_cast<std::size_t>(size));
}

void BindBlob(sqlite3_stmt* statement, int index, const std::string& bytes) {
  sqlite3_bind_blob(statement, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_TRANSIENT);
}

// The name of key id as it is kept.
long NameOf(const Reader& reader, std::int64_t id, std::u16string* name) {
  Use use(reader, kKeyParent);
  sqlite3_bind_int64(use.get(), 1, id);
  const int step = sqlite3_step(use.get());
  if (step != SQLITE_ROW) return step == SQLITE_DONE ? reg::kFileNotFound : ErrorFor(step);
  *name = NameFromBytes(sqlite3_column_blob(use.get(), 1), sqlite3_column_bytes(use.get(), 1));
  return reg::kOk;
}

// The key at the path below root: its id, 0 when there is none. spelled
// (may be null), the path's names, gets the spelling the reader has for each
// key of the path it has.
long Find(const Reader& reader, std::int64_t root, const std::vector<std::string>& upper_names,
          std::int64_t* id, std::vector<std::u16string>* spelled = nullptr) {
  std::int64_t at = root;
  for (std::size_t i = 0; i < upper_names.size(); ++i) {
    const std::string& upper = upper_names[i];
    Use use(reader, kFindChild);
    sqlite3_bind_int64(use.get(), 1, at);
    BindBlob(use.get(), 2, upper);
    const int step = sqlite3_step(use.get());
    if (step == SQLITE_DONE) {
      *id = 0;
      return reg::kOk;
    }
    if (step != SQLITE_ROW) return ErrorFor(step);
    at = sqlite3_column_int64(use.get(), 0);
    if (spelled != nullptr) {
      const long rc = NameOf(reader, at, &(*spelled)[i]);
      if (rc != reg::kOk) return rc;
    }
  }
  *id = at;
  return reg::kOk;
}

struct StoredValue {
  std::u16string name;
  std::string upper;
  std::uint32_t type = 0;
  std::string data;
};

long ValuesOf(const Reader& reader, std::int64_t id, std::vector<StoredValue>* values) {
  values->clear();
  if (id == 0) return reg::kOk;
  Use use(reader, kValuesOfKey);
  sqlite3_bind_int64(use.get(), 1, id);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(use.get())) == SQLITE_ROW) {
    StoredValue value;
    value.name = NameFromBytes(sqlite3_column_blob(use.get(), 0), sqlite3_column_bytes(use.get(), 0));
    value.upper = Blob(use.get(), 1);
    value.type = static_cast<std::uint32_t>(sqlite3_column_int64(use.get(), 2));
    value.data = Blob(use.get(), 3);
    values->push_back(std::move(value));
  }
  return step == SQLITE_DONE ? reg::kOk : ErrorFor(step);
}

struct StoredChild {
  std::int64_t id = 0;
  std::u16string name;
  std::string upper;
};

long ChildrenOf(const Reader& reader, std::int64_t id, std::vector<StoredChild>* children) {
  children->clear();
  if (id == 0) return reg::kOk;
  Use use(reader, kChildrenOfKey);
  sqlite3_bind_int64(use.get(), 1, id);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(use.get())) == SQLITE_ROW) {
    StoredChild child;
    child.id = sqlite3_column_int64(use.get(), 0);
    child.name = NameFromBytes(sqlite3_column_blob(use.get(), 1), sqlite3_column_bytes(use.get(), 1));
    child.upper = Blob(use.get(), 2);
    children->push_back(std::move(child));
  }
  return step == SQLITE_DONE ? reg::kOk : ErrorFor(step);
}

// A key or value that the store had and the transaction has, spelled
// otherwise (only its case can differ): the spelling to give back.
struct Respelling {
  Statement statement = kRenameKey;  // or kRenameValue
  std::int64_t key = 0;              // the key's id in the transaction
  std::string upper;                 // the value's upper-cased name (kRenameValue)
  std::string name;                  // the store's spelling, as kept
};

// Collects the changes, each place and value once, in the order found, and
// (when respellings is set) the names spelled otherwise than before.
class ChangeList {
 public:
  ChangeList(std::vector<reg::Change>* out, std::vector<Respelling>* respellings)
      : out_(out), respellings_(respellings) {}

  bool WantsRespellings() const { return respellings_ != nullptr; }
  // A list without respellings is read by people: its paths spell the keys
  // the store had as the store had them, as Windows lists the system's.
  bool SpellsAsBefore() const { return respellings_ == nullptr; }

  void RespellKey(std::int64_t key, const std::u16string& before, const std::u16string& now) {
    if (respellings_ != nullptr && before != now)
      respellings_->push_back({kRenameKey, key, {}, NameBytes(before)});
  }

  void Key(reg::Change::Kind kind, std::int64_t root, const std::string& place, const std::u16string& path) {
    if (!seen_.insert(std::to_string(kind) + std::to_string(root) + place).second) return;
    reg::Change change;
    change.kind = kind;
    change.current_user = root == kCurrentUserId;
    change.path = path;
    out_->push_back(std::move(change));
  }

  // The values of one key (key: its id in the transaction), before and
  // after: both ordered by upper name.
  void Values(std::int64_t root, std::int64_t key, const std::string& place, const std::u16string& path,
              const std::vector<StoredValue>& before, const std::vector<StoredValue>& after) {
    std::size_t b = 0, a = 0;
    while (b < before.size() || a < after.size()) {
      const StoredValue* old = nullptr;
      const StoredValue* now = nullptr;
      if (a == after.size() || (b < before.size() && before[b].upper < after[a].upper)) {
        old = &before[b++];
      } else if (b == before.size() || after[a].upper < before[b].upper) {
        now = &after[a++];
      } else {
        old = &before[b++];
        now = &after[a++];
        if (respellings_ != nullptr && old->name != now->name) {
          respellings_->push_back({kRenameValue, key, now->upper, NameBytes(old->name)});
        }
        if (old->type == now->type && old->data == now->data) continue;
      }
      const std::string& upper = now != nullptr ? now->upper : old->upper;
      if (!seen_.insert("v" + std::to_string(root) + place + kSeparator + kSeparator + upper).second)
        continue;
      reg::Change change;
      change.kind = now != nullptr ? reg::Change::kSetValue : reg::Change::kDeleteValue;
      change.current_user = root == kCurrentUserId;
      change.path = path;
      change.name = now != nullptr ? now->name : old->name;
      if (now != nullptr) {
        change.type = now->type;
        change.data.assign(now->data.begin(), now->data.end());
      }
      if (old != nullptr) {
        change.had_value = true;
        change.old_type = old->type;
        change.old_data.assign(old->data.begin(), old->data.end());
      }
      out_->push_back(std::move(change));
    }
  }

 private:
  std::vector<reg::Change>* out_;
  std::vector<Respelling>* respellings_;
  std::set<std::string> seen_;
};

std::string PlaceText(const std::vector<std::string>& upper_names) {
  std::string place;
  for (const std::string& upper : upper_names) place += kSeparator + upper;
  return place;
}

std::u16string PathText(const std::vector<std::u16string>& names) {
  std::u16string path;
  for (const std::u16string& name : names) {
    if (!path.empty()) path += u'\\';
    path += name;
  }
  return path;
}

// Compares one noted place, walking a tree with a stack of its own.
long Compare(const Reader& before, const Reader& after, const State::Touched& touched, ChangeList* list) {
  std::int64_t old_id = 0, new_id = 0;
  std::vector<std::u16string> names = touched.names;
  long rc =
      Find(before, touched.root, touched.upper_names, &old_id, list->SpellsAsBefore() ? &names : nullptr);
  if (rc == reg::kOk) rc = Find(after, touched.root, touched.upper_names, &new_id);
  if (rc != reg::kOk) return rc;
  std::vector<StoredValue> old_values, new_values;
  if (!touched.tree) {
    // A key that came or went is a tree noted on its own.
    if (old_id == 0 || new_id == 0) return reg::kOk;
    rc = ValuesOf(before, old_id, &old_values);
    if (rc == reg::kOk) rc = ValuesOf(after, new_id, &new_values);
    if (rc == reg::kOk) {
      list->Values(touched.root, new_id, PlaceText(touched.upper_names), PathText(names), old_values,
                   new_values);
    }
    return rc;
  }
  struct Pending {
    std::vector<std::string> upper_names;
    std::vector<std::u16string> names;
    std::int64_t old_id;
    std::int64_t new_id;
  };
  // A key deleted and made again has a new id; its children are compared
  // below, the key itself here.
  if (list->WantsRespellings() && old_id != 0 && new_id != 0 && old_id != new_id && !touched.names.empty()) {
    std::u16string before_name, after_name;
    rc = NameOf(before, old_id, &before_name);
    if (rc == reg::kOk) rc = NameOf(after, new_id, &after_name);
    if (rc != reg::kOk) return rc;
    list->RespellKey(new_id, before_name, after_name);
  }
  std::vector<Pending> stack{{touched.upper_names, names, old_id, new_id}};
  std::vector<StoredChild> old_children, new_children;
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    const std::string place = PlaceText(at.upper_names);
    const std::u16string path = PathText(at.names);
    if (at.old_id != 0 && at.new_id == 0) {
      list->Key(reg::Change::kDeleteKey, touched.root, place, path);
      continue;
    }
    if (at.new_id == 0) continue;
    if (at.old_id == 0) list->Key(reg::Change::kCreateKey, touched.root, place, path);
    rc = ValuesOf(before, at.old_id, &old_values);
    if (rc == reg::kOk) rc = ValuesOf(after, at.new_id, &new_values);
    if (rc == reg::kOk) rc = ChildrenOf(before, at.old_id, &old_children);
    if (rc == reg::kOk) rc = ChildrenOf(after, at.new_id, &new_children);
    if (rc != reg::kOk) return rc;
    list->Values(touched.root, at.new_id, place, path, old_values, new_values);
    // Both lists are ordered by upper name; pushed last first, so that the
    // stack gives them in order.
    std::vector<Pending> children;
    std::size_t b = 0, a = 0;
    while (b < old_children.size() || a < new_children.size()) {
      Pending child{at.upper_names, at.names, 0, 0};
      if (a == new_children.size() ||
          (b < old_children.size() && old_children[b].upper < new_children[a].upper)) {
        child.upper_names.push_back(old_children[b].upper);
        child.names.push_back(old_children[b].name);
        child.old_id = old_children[b++].id;
      } else if (b == old_children.size() || new_children[a].upper < old_children[b].upper) {
        child.upper_names.push_back(new_children[a].upper);
        child.names.push_back(new_children[a].name);
        child.new_id = new_children[a++].id;
      } else {
        list->RespellKey(new_children[a].id, old_children[b].name, new_children[a].name);
        child.upper_names.push_back(new_children[a].upper);
        child.names.push_back(old_children[b].name);
        child.old_id = old_children[b++].id;
        child.new_id = new_children[a++].id;
      }
      children.push_back(std::move(child));
    }
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      stack.push_back(std::move(*child));
  }
  return reg::kOk;
}

// The notes that a tree noted at or above their place leaves nothing to add
// to: the tree's walk compares everything below it, as the transaction has
// it and as last committed. A key made one level at a time is noted once per
// level; comparing each of those trees again would walk a deep path once per
// level it has. The tree noted first of those at one place stays.
std::vector<const State::Touched*> NotesToCompare(const std::vector<State::Touched>& touched) {
  // The noted places as a tree of their upper names: node 0 stands above the
  // roots, each node's children are found by (node, name).
  std::map<std::pair<std::size_t, std::string>, std::size_t> children;
  std::vector<char> tree_noted{0};
  const auto child = [&](std::size_t node, const std::string& name) {
    const auto [at, added] = children.try_emplace({node, name}, tree_noted.size());
    if (added) tree_noted.push_back(0);
    return at->second;
  };
  std::vector<std::vector<std::size_t>> nodes;  // each note's nodes, from its root down to its place
  nodes.reserve(touched.size());
  for (const State::Touched& note : touched) {
    std::vector<std::size_t>& path = nodes.emplace_back();
    path.reserve(note.upper_names.size() + 1);
    path.push_back(child(0, std::to_string(note.root)));
    for (const std::string& upper : note.upper_names) path.push_back(child(path.back(), upper));
    if (note.tree) tree_noted[path.back()] = 1;
  }
  std::vector<const State::Touched*> compared;
  std::vector<char> walked(tree_noted.size(), 0);
  for (std::size_t i = 0; i < touched.size(); ++i) {
    const std::vector<std::size_t>& path = nodes[i];
    const bool below_a_tree =
        std::any_of(path.begin(), path.end() - 1, [&](std::size_t node) { return tree_noted[node] != 0; });
    if (below_a_tree) continue;
    const std::size_t place = path.back();
    if (touched[i].tree ? walked[place] != 0 : tree_noted[place] != 0) continue;
    if (touched[i].tree) walked[place] = 1;
    compared.push_back(&touched[i]);
  }
  return compared;
}

long OpenSnapshot(State& state) {
  if (state.snapshot != nullptr) return reg::kOk;
  // The file the store opened, by the full path SQLite keeps for it: the
  // path it was named by may be relative, and the process may have moved to
  // another folder since, where that path names another file or none.
  const char* file = sqlite3_db_filename(state.db, "main");
  if (file == nullptr || *file == '\0') return reg::kBadDatabase;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, state.busy_timeout_ms);
  sqlite3_stmt* statements[kStatementCount] = {};
  for (const Statement statement : kSnapshotStatements) {
    if (rc != SQLITE_OK) break;
    rc = sqlite3_prepare_v3(db, sqlite3_sql(state.statements[statement]), -1, SQLITE_PREPARE_PERSISTENT,
                            &statements[statement], nullptr);
  }
  if (rc != SQLITE_OK) {
    for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
    sqlite3_close_v2(db);
    return ErrorFor(rc);
  }
  state.snapshot = db;
  for (int i = 0; i < kStatementCount; ++i) state.snapshot_statements[i] = statements[i];
  return reg::kOk;
}

// The path of key id from its root, as the transaction has it.
long PathOf(State& state, std::int64_t id, State::Touched* touched) {
  while (true) {
    StatementUse use(state, kKeyParent);
    sqlite3_bind_int64(use.get(), 1, id);
    const int step = sqlite3_step(use.get());
    if (step != SQLITE_ROW) return step == SQLITE_DONE ? reg::kFileNotFound : ErrorFor(step);
    if (sqlite3_column_type(use.get(), 0) == SQLITE_NULL) {
      touched->root = id;
      break;
    }
    touched->names.push_back(
        NameFromBytes(sqlite3_column_blob(use.get(), 1), sqlite3_column_bytes(use.get(), 1)));
    touched->upper_names.push_back(Blob(use.get(), 2));
    id = sqlite3_column_int64(use.get(), 0);
  }
  std::reverse(touched->names.begin(), touched->names.end());
  std::reverse(touched->upper_names.begin(), touched->upper_names.end());
  return reg::kOk;
}

bool Noting(const State& state) { return state.scope_depth > 0 && state.scope_transaction; }

void Note(State& state, std::int64_t id, bool tree) {
  if (!Noting(state) || state.touched_unknown) return;
  try {
    if (!tree && !state.touched_values.insert(id).second) return;
    State::Touched touched;
    touched.tree = tree;
    if (PathOf(state, id, &touched) != reg::kOk) {
      state.touched_unknown = true;
      return;
    }
    state.touched.push_back(std::move(touched));
  } catch (...) {
    state.touched_unknown = true;
  }
}

}  // namespace

void NoteValuesChanged(State& state, std::int64_t id) { Note(state, id, false); }
void NoteTreeChanged(State& state, std::int64_t id) { Note(state, id, true); }

void ForgetTouched(State& state) {
  state.touched.clear();
  state.touched_values.clear();
  state.touched_unknown = false;
}

namespace {

long Compute(State& state, std::vector<reg::Change>* changes, std::vector<Respelling>* respellings) {
  // Also asked as the outermost scope ends, its transaction still open.
  if (!state.scope_transaction || state.db == nullptr || sqlite3_get_autocommit(state.db)) {
    return reg::kInvalidParameter;
  }
  if (state.touched_unknown) return reg::kOutOfMemory;
  std::vector<reg::Change> out;
  if (state.touched.empty()) {
    *changes = std::move(out);
    return reg::kOk;
  }
  long rc = OpenSnapshot(state);
  if (rc != reg::kOk) return rc;
  int begun = sqlite3_exec(state.snapshot, "BEGIN", nullptr, nullptr, nullptr);
  if (begun != SQLITE_OK) return ErrorFor(begun);
  try {
    const Reader before{state.snapshot, state.snapshot_statements};
    const Reader after{state.db, state.statements};
    ChangeList list(&out, respellings);
    for (const State::Touched* touched : NotesToCompare(state.touched)) {
      rc = Compare(before, after, *touched, &list);
      if (rc != reg::kOk) break;
    }
  } catch (...) {
    rc = reg::kOutOfMemory;
  }
  sqlite3_exec(state.snapshot, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == reg::kOk) *changes = std::move(out);
  return rc;
}

// Gives the names back their spelling in the transaction. A failure leaves a
// name as the unit of work spelled it, which names the same key or value.
void GiveBackSpelling(State& state, const std::vector<Respelling>& respellings) {
  for (const Respelling& respelling : respellings) {
    StatementUse use(state, respelling.statement);
    sqlite3_bind_int64(use.get(), 1, respelling.key);
    if (respelling.statement == kRenameValue) BindBlob(use.get(), 2, respelling.upper);
    BindBlob(use.get(), respelling.statement == kRenameValue ? 3 : 2, respelling.name);
    sqlite3_step(use.get());
  }
}

}  // namespace

long NetChanges(State& state, std::vector<reg::Change>* changes) { return Compute(state, changes, nullptr); }

bool HasNetChanges(State& state) {
  if (!state.touched_unknown && state.touched.empty()) return false;
  std::vector<reg::Change> changes;
  std::vector<Respelling> respellings;
  if (Compute(state, &changes, &respellings) != reg::kOk) return true;
  if (changes.empty()) return false;
  GiveBackSpelling(state, respellings);
  return true;
}

void CloseSnapshot(State& state) {
  for (sqlite3_stmt*& statement : state.snapshot_statements) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  if (state.snapshot != nullptr) sqlite3_close_v2(state.snapshot);
  state.snapshot = nullptr;
}

}  // namespace tvx::store
