// The registry functions on the machine store.
//
// Paths: components are separated by one backslash; one trailing backslash
// is ignored; an empty path (or null) names the key itself. A leading
// backslash or an empty component (two backslashes in a row) is refused with
// kInvalidParameter, as is a component longer than 255 characters or a
// path that would reach deeper than 512 keys below its root.
//
// Access: a handle may query values with KEY_QUERY_VALUE, enumerate subkeys
// with KEY_ENUMERATE_SUB_KEYS, set and delete values with KEY_SET_VALUE,
// create missing subkeys with KEY_CREATE_SUB_KEY (CreateKey of a key that
// exists only opens it) and delete subtrees with KEY_SET_VALUE or
// KEY_CREATE_SUB_KEY; anything else is kAccessDenied. The roots allow all.
// As on Windows, the access asked for in OpenKey does not depend on the
// parent handle's.
//
// A handle whose key has since been deleted (by this or another process)
// fails every call with kFileNotFound.
#include "tvx/registry.h"

#include <tvx/call_counts.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "names.h"
#include "registry_rules.h"

namespace tvx::reg {
namespace {

using rules::DeliverData;
using rules::DeliverName;
using rules::SplitPath;
using store::Call;
using store::KeyObject;
using store::State;
using store::StatementUse;

using rules::kAllAccess;
using rules::kCreateSubKey;
using rules::kEnumerateSubKeys;
using rules::kQueryValue;
using rules::kSetValueRight;

// What a handle comes down to for one call: the row id of its key and the rights it was opened
// with, copied out so that later steps need not touch the handle again.
struct Target {
  std::int64_t id = 0;
  std::uint32_t access = 0;
};

bool CanWrite(std::uint32_t access) { return (access & (kSetValueRight | kCreateSubKey)) != 0; }

// The key a handle stands for. Caller holds the mutex.
long Resolve(State& state, Key key, Target* target) {
  if (key == LocalMachine()) {
    *target = {store::kLocalMachineId, kAllAccess};
    return kOk;
  }
  if (key == CurrentUser()) {
    *target = {store::kCurrentUserId, kAllAccess};
    return kOk;
  }
  const auto* object = static_cast<const KeyObject*>(key);
  if (key == nullptr || state.key_objects.count(object) == 0 || !object->open ||
      object->generation != state.generation) {
    return kInvalidHandle;
  }
  *target = {object->id, object->access};
  return kOk;
}

// A null name and an empty one become the same empty view, so both address the same value.
std::u16string_view View(const char16_t* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// The state's lookup key set to (id, name upper-cased).
const store::State::KeyCache::NameKey& LookupKey(State& state, std::int64_t id, std::u16string_view name) {
  state.lookup.first = id;
  store::UpperNameKeyInto(name, &state.lookup.second);
  return state.lookup;
}

// bytes is copied unless it outlives the statement's use (static: the
// StatementUse that binds it resets the statement before bytes changes).
void BindText(sqlite3_stmt* statement, int index, const std::string& bytes, bool outlives_use = false) {
  // A non-null pointer also for the empty name: a null one would bind NULL.
  sqlite3_bind_blob(statement, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                    outlives_use ? SQLITE_STATIC : SQLITE_TRANSIENT);
}

// The depth of a key below its root; kFileNotFound when it no longer exists.
long KeyDepth(State& state, std::int64_t id, std::int64_t* depth) {
  const bool cached = store::KeyCacheUsable(state);
  if (cached) {
    if (auto found = state.key_cache.depths.find(id); found != state.key_cache.depths.end()) {
      *depth = found->second;
      return kOk;
    }
  }
  StatementUse use(state, store::kKeyDepth);
  sqlite3_bind_int64(use.get(), 1, id);
  const int rc = sqlite3_step(use.get());
  if (rc == SQLITE_ROW) {
    *depth = sqlite3_column_int64(use.get(), 0);
    if (cached) state.key_cache.depths[id] = *depth;
    return kOk;
  }
  // No row means that the key is gone, which is why other functions call this merely to tell a
  // deleted key from a missing value or the end of an enumeration.
  return rc == SQLITE_DONE ? kFileNotFound : store::ErrorFor(rc);
}

// One child by name; kFileNotFound when there is none.
long FindChild(State& state, std::int64_t parent, std::u16string_view name, std::int64_t* id) {
  const bool cached = store::KeyCacheUsable(state);
  const store::State::KeyCache::NameKey& child = LookupKey(state, parent, name);
  if (cached) {
    if (auto found = state.key_cache.children.find(child); found != state.key_cache.children.end()) {
      *id = found->second;
      return kOk;
    }
  }
  StatementUse use(state, store::kFindChild);
  sqlite3_bind_int64(use.get(), 1, parent);
  BindText(use.get(), 2, child.second, /*outlives_use=*/true);
  const int rc = sqlite3_step(use.get());
  if (rc == SQLITE_ROW) {
    *id = sqlite3_column_int64(use.get(), 0);
    if (cached) {
      state.key_cache.depths[*id] = sqlite3_column_int64(use.get(), 1);
      state.key_cache.children.emplace(child, *id);
    }
    return kOk;
  }
  return rc == SQLITE_DONE ? kFileNotFound : store::ErrorFor(rc);
}

long InsertChild(State& state, std::int64_t parent, std::u16string_view name, std::int64_t depth,
                 std::int64_t* id) {
  StatementUse use(state, store::kInsertKey);
  sqlite3_bind_int64(use.get(), 1, parent);
  BindText(use.get(), 2, store::NameBytes(name));
  BindText(use.get(), 3, store::UpperNameKey(name));
  sqlite3_bind_int64(use.get(), 4, depth);
  const int rc = sqlite3_step(use.get());
  if (rc != SQLITE_DONE) return store::ErrorFor(rc);
  *id = sqlite3_last_insert_rowid(state.db);
  store::NoteTreeChanged(state, *id);
  if (store::KeyCacheUsable(state)) {
    state.key_cache.subkeys.erase(parent);
    state.key_cache.depths[*id] = depth;
    state.key_cache.children.emplace(std::make_pair(parent, store::UpperNameKey(name)), *id);
  }
  return kOk;
}

// Walks path below the key id, creating what is missing when create is set
// (the call's savepoint opened before the first key is made).
long Walk(Call& call, std::int64_t id, const std::vector<std::u16string_view>& parts, bool create,
          bool may_create, std::int64_t* found) {
  State& state = call.state();
  std::int64_t depth = 0;
  long rc = KeyDepth(state, id, &depth);
  if (rc != kOk) return rc;
  if (static_cast<std::uint64_t>(depth) + parts.size() > kMaxKeyDepth) return kInvalidParameter;
  bool creating = false;
  for (std::u16string_view part : parts) {
    ++depth;
    std::int64_t child = 0;
    rc = creating ? kFileNotFound : FindChild(state, id, part, &child);
    if (rc == kFileNotFound && create) {
      if (!may_create) return kAccessDenied;
      if (!creating) {
        rc = call.BeginWrites();
        if (rc != kOk) return rc;
      }
      creating = true;
      rc = InsertChild(state, id, part, depth, &child);
    }
    if (rc != kOk) return rc;
    id = child;
  }
  *found = id;
  return kOk;
}

long NewHandle(State& state, std::int64_t id, std::uint32_t access, Key* out) {
  KeyObject* object = nullptr;
  if (!state.free_keys.empty()) {
    object = state.free_keys.back();
    state.free_keys.pop_back();
  } else {
    object = new (std::nothrow) KeyObject;
    if (object == nullptr) return kOutOfMemory;
    try {
      state.free_keys.reserve(state.key_objects.size() + 1);  // closing never allocates
      state.key_objects.insert(object);
    } catch (...) {
      delete object;
      return kOutOfMemory;
    }
  }
  *object = KeyObject{id, access, state.generation, true};
  *out = object;
  return kOk;
}

// Closes a key object: it waits for the next open.
void ReleaseHandle(State& state, KeyObject* object) {
  object->open = false;
  state.free_keys.push_back(object);
}

// The key path names below parent when this scope opened it before: a path
// the same upper-cased names the same key and passes the same checks.
bool KnownPath(State& state, std::int64_t parent, const char16_t* path, std::int64_t* id) {
  if (!store::KeyCacheUsable(state) || path == nullptr || *path == u'\0') return false;
  const auto found = state.key_cache.paths.find(LookupKey(state, parent, path));
  if (found == state.key_cache.paths.end()) return false;
  *id = found->second;
  return true;
}

long OpenOrCreate(Key parent, const char16_t* path, std::uint32_t access, Key* out, bool create) {
  if (out == nullptr) return kInvalidParameter;
  try {
    // A create that finds every key in place writes nothing: its savepoint
    // waits for the first key it makes.
    Call call(store::GetState(), create, /*single_write=*/true);
    if (call.status() != kOk) return call.status();
    State& state = call.state();
    Target target;
    long rc = Resolve(state, parent, &target);
    if (rc != kOk) return call.Finish(rc);
    std::int64_t id = 0;
    if (!KnownPath(state, target.id, path, &id)) {
      std::vector<std::u16string_view> parts;
      rc = SplitPath(path, &parts);
      if (rc != kOk) return call.Finish(rc);
      rc = Walk(call, target.id, parts, create, (target.access & kCreateSubKey) != 0, &id);
      if (rc != kOk) return call.Finish(rc);
      if (store::KeyCacheUsable(state) && !parts.empty()) {
        state.key_cache.paths.emplace(LookupKey(state, target.id, path), id);
      }
    }
    Key handle = nullptr;
    rc = call.Finish(NewHandle(state, id, access, &handle));
    if (rc != kOk) {
      if (handle != nullptr) ReleaseHandle(state, static_cast<KeyObject*>(handle));
      return rc;
    }
    *out = handle;
    return kOk;
  } catch (...) {
    return kOutOfMemory;
  }
}

// The names of a key's subkeys in enumeration order, read once per scope and
// kept until a key below it is created or any key is deleted. Caller checked
// KeyCacheUsable.
long SubkeyNames(State& state, std::int64_t id, const std::vector<std::u16string>** names) {
  // The result points into the cache itself, so it holds only until that entry is erased; EnumKey
  // uses it within the same call.
  if (auto found = state.key_cache.subkeys.find(id); found != state.key_cache.subkeys.end()) {
    *names = &found->second;
    return kOk;
  }
  std::int64_t depth = 0;
  long rc = KeyDepth(state, id, &depth);  // a deleted key has no subkeys to give
  if (rc != kOk) return rc;
  std::vector<std::u16string> read;
  StatementUse use(state, store::kChildNames);
  sqlite3_bind_int64(use.get(), 1, id);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(use.get())) == SQLITE_ROW) {
    read.push_back(
        store::NameFromBytes(sqlite3_column_blob(use.get(), 0), sqlite3_column_bytes(use.get(), 0)));
  }
  // A list cut short by an error is not cached, as it would pass for the complete one and end
  // later enumerations early.
  if (step != SQLITE_DONE) return store::ErrorFor(step);
  *names = &(state.key_cache.subkeys[id] = std::move(read));
  return kOk;
}

// A value's name is refused when it is longer than the registry allows.
long CheckValueName(std::u16string_view name) {
  return name.size() > kMaxValueNameChars ? kInvalidParameter : kOk;
}

// A key handle's target for a call that needs the given right.
long Prepare(Call& call, Key key, bool (*allowed)(std::uint32_t), Target* target) {
  // A store that could not be opened is reported before the handle is looked at. Nothing is
  // finished here: the caller passes the returned code to Finish.
  if (call.status() != kOk) return call.status();
  long rc = Resolve(call.state(), key, target);
  if (rc == kOk && !allowed(target->access)) rc = kAccessDenied;
  return rc;
}

bool CanQuery(std::uint32_t access) { return (access & kQueryValue) != 0; }
bool CanEnumerate(std::uint32_t access) { return (access & kEnumerateSubKeys) != 0; }
bool CanSet(std::uint32_t access) { return (access & kSetValueRight) != 0; }

}  // namespace

long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  return OpenOrCreate(parent, path, access, out, false);
}

long CreateKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  return OpenOrCreate(parent, path, access, out, true);
}

std::size_t OpenKeyCount() {
  State& state = store::GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.key_objects.size() - state.free_keys.size();
}

long CloseKey(Key key) {
  if (key == LocalMachine() || key == CurrentUser()) return kOk;
  State& state = store::GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto* object = static_cast<KeyObject*>(key);
  if (key == nullptr || state.key_objects.count(object) == 0 || !object->open) return kInvalidHandle;
  ReleaseHandle(state, object);
  return kOk;
}

long QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data, std::uint32_t* size) {
  try {
    Call call(store::GetState(), false);
    Target target;
    const std::u16string_view value_name = View(name);
    long rc = Prepare(call, key, CanQuery, &target);
    if (rc == kOk) rc = CheckValueName(value_name);
    if (rc != kOk) return call.Finish(rc);
    State& state = call.state();
    const bool cached = store::KeyCacheUsable(state);
    const store::State::KeyCache::NameKey& value_key = LookupKey(state, target.id, value_name);
    if (cached) {
      if (auto found = state.key_cache.values.find(value_key); found != state.key_cache.values.end()) {
        const store::State::KeyCache::CachedValue& value = found->second;
        if (!value.present) {
          std::int64_t depth = 0;
          rc = KeyDepth(state, target.id, &depth);
          return call.Finish(rc == kOk ? kFileNotFound : rc);
        }
        rc = DeliverData(value.data.data(), static_cast<std::uint32_t>(value.data.size()), data, size);
        if (rc == kOk && type != nullptr) *type = value.type;
        return call.Finish(rc);
      }
    }
    StatementUse use(state, store::kGetValue);
    sqlite3_bind_int64(use.get(), 1, target.id);
    BindText(use.get(), 2, value_key.second, /*outlives_use=*/true);
    const int step = sqlite3_step(use.get());
    if (step != SQLITE_ROW) {
      if (step != SQLITE_DONE) return call.Finish(store::ErrorFor(step));
      std::int64_t depth = 0;
      rc = KeyDepth(state, target.id, &depth);
      if (rc == kOk && cached) state.key_cache.values[value_key] = {};
      return call.Finish(rc == kOk ? kFileNotFound : rc);
    }
    const auto value_type = static_cast<std::uint32_t>(sqlite3_column_int64(use.get(), 0));
    const void* bytes = sqlite3_column_blob(use.get(), 1);
    const auto length = static_cast<std::uint32_t>(sqlite3_column_bytes(use.get(), 1));
    if (cached && length <= store::kCachedValueBytes) {
      std::string kept;
      if (length > 0) kept.assign(static_cast<const char*>(bytes), length);
      state.key_cache.values[value_key] = {true, value_type, std::move(kept)};
    }
    rc = DeliverData(bytes, length, data, size);
    if (rc == kOk && type != nullptr) *type = value_type;
    return call.Finish(rc);
  } catch (...) {
    return kOutOfMemory;
  }
}

long SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t size) {
  try {
    Call call(store::GetState(), true, /*single_write=*/true);
    Target target;
    const std::u16string_view value_name = View(name);
    long rc = Prepare(call, key, CanSet, &target);
    if (rc == kOk) rc = CheckValueName(value_name);
    if (rc == kOk && data == nullptr && size > 0) rc = kInvalidParameter;
    if (rc == kOk && size > 0x7FFFFFFFu) rc = kInvalidParameter;
    if (rc != kOk) return call.Finish(rc);
    State& state = call.state();
    std::int64_t depth = 0;
    rc = KeyDepth(state, target.id, &depth);  // never a value of a deleted key
    if (rc != kOk) return call.Finish(rc);
    const bool cached = store::KeyCacheUsable(state);
    const store::State::KeyCache::NameKey& value_key = LookupKey(state, target.id, value_name);
    const std::string_view bytes(size == 0 ? "" : static_cast<const char*>(data), size);
    if (cached) {
      // Writing what the value already holds changes nothing (the name keeps
      // the spelling it was created with either way).
      if (auto found = state.key_cache.values.find(value_key); found != state.key_cache.values.end()) {
        const store::State::KeyCache::CachedValue& value = found->second;
        if (value.present && value.type == type && value.data == bytes) return call.Finish(kOk);
        state.key_cache.values.erase(found);
      }
    }
    state.key_cache.value_positions.erase(target.id);
    const std::string name_bytes = store::NameBytes(value_name);
    StatementUse use(state, store::kSetValue);
    sqlite3_bind_int64(use.get(), 1, target.id);
    BindText(use.get(), 2, name_bytes, /*outlives_use=*/true);
    BindText(use.get(), 3, value_key.second, /*outlives_use=*/true);
    sqlite3_bind_int64(use.get(), 4, type);
    sqlite3_bind_blob(use.get(), 5, bytes.data(), static_cast<int>(size), SQLITE_STATIC);
    const int step = sqlite3_step(use.get());
    if (step != SQLITE_DONE) return call.Finish(store::ErrorFor(step));
    if (sqlite3_changes(state.db) > 0) store::NoteValuesChanged(state, target.id);
    if (cached && size <= store::kCachedValueBytes) {
      state.key_cache.values[value_key] = {true, type, std::string(bytes)};
    }
    return call.Finish(kOk);
  } catch (...) {
    return kOutOfMemory;
  }
}

long DeleteValue(Key key, const char16_t* name) {
  try {
    Call call(store::GetState(), true, /*single_write=*/true);
    Target target;
    const std::u16string_view value_name = View(name);
    long rc = Prepare(call, key, CanSet, &target);
    if (rc == kOk) rc = CheckValueName(value_name);
    if (rc != kOk) return call.Finish(rc);
    State& state = call.state();
    state.key_cache.value_positions.erase(target.id);
    const store::State::KeyCache::NameKey& value_key = LookupKey(state, target.id, value_name);
    state.key_cache.values.erase(value_key);
    StatementUse use(state, store::kDeleteValue);
    sqlite3_bind_int64(use.get(), 1, target.id);
    BindText(use.get(), 2, value_key.second, /*outlives_use=*/true);
    const int step = sqlite3_step(use.get());
    if (step != SQLITE_DONE) return call.Finish(store::ErrorFor(step));
    const bool deleted = sqlite3_changes(state.db) > 0;
    if (deleted) store::NoteValuesChanged(state, target.id);
    if (store::KeyCacheUsable(state)) state.key_cache.values[value_key] = {};
    return call.Finish(deleted ? kOk : kFileNotFound);
  } catch (...) {
    return kOutOfMemory;
  }
}

long EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars) {
  try {
    Call call(store::GetState(), false);
    Target target;
    long rc = Prepare(call, key, CanEnumerate, &target);
    if (rc == kOk && (name == nullptr || name_chars == nullptr)) rc = kInvalidParameter;
    if (rc != kOk) return call.Finish(rc);
    State& state = call.state();
    // With the cache usable, all indexes refer to one list of names. Otherwise each call asks the
    // store afresh, so a key added or deleted between two calls can shift the ones that follow.
    if (store::KeyCacheUsable(state)) {
      const std::vector<std::u16string>* names = nullptr;
      rc = SubkeyNames(state, target.id, &names);
      if (rc != kOk) return call.Finish(rc);
      if (index >= names->size()) return call.Finish(kNoMoreItems);
      return call.Finish(DeliverName((*names)[index], name, name_chars));
    }
    StatementUse use(state, store::kChildAt);
    sqlite3_bind_int64(use.get(), 1, target.id);
    sqlite3_bind_int64(use.get(), 2, index);
    const int step = sqlite3_step(use.get());
    if (step != SQLITE_ROW) {
      if (step != SQLITE_DONE) return call.Finish(store::ErrorFor(step));
      // No row has two possible causes, an index past the last subkey or a deleted key; KeyDepth
      // turns the second into kFileNotFound, so that it does not look like a normal end.
      std::int64_t depth = 0;
      rc = KeyDepth(state, target.id, &depth);
      return call.Finish(rc == kOk ? kNoMoreItems : rc);
    }
    const std::u16string text =
        store::NameFromBytes(sqlite3_column_blob(use.get(), 0), sqlite3_column_bytes(use.get(), 0));
    return call.Finish(DeliverName(text, name, name_chars));
  } catch (...) {
    return kOutOfMemory;
  }
}

long EnumValue(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars, std::uint32_t* type,
               void* data, std::uint32_t* size) {
  try {
    Call call(store::GetState(), false);
    Target target;
    long rc = Prepare(call, key, CanQuery, &target);
    if (rc == kOk && (name == nullptr || name_chars == nullptr)) rc = kInvalidParameter;
    if (rc != kOk) return call.Finish(rc);
    State& state = call.state();
    // Inside a scope a step right after the last one (or the same step
    // again) seeks by name; any other index counts from the start.
    const bool cached = store::KeyCacheUsable(state);
    store::Statement query = store::kValueAt;
    auto position = state.key_cache.value_positions.end();
    if (cached) {
      position = state.key_cache.value_positions.find(target.id);
      if (position != state.key_cache.value_positions.end()) {
        // With index 4 remembered, asking for 4 again starts from its name, 5 takes the value
        // after it, and 7 is counted from the start.
        if (position->second.index == index) {
          query = store::kValueFrom;
        } else if (position->second.index + 1 == index) {
          query = store::kValueAfter;
        }
      }
    }
    StatementUse use(state, query);
    sqlite3_bind_int64(use.get(), 1, target.id);
    if (query == store::kValueAt) {
      sqlite3_bind_int64(use.get(), 2, index);
    } else {
      // Reaching this branch means that a position was found above, so the iterator is valid; its
      // name is copied by the bind before the entry is replaced below.
      BindText(use.get(), 2, position->second.upper_name);
    }
    const int step = sqlite3_step(use.get());
    if (cached && step == SQLITE_ROW) {
      const auto* upper = static_cast<const char*>(sqlite3_column_blob(use.get(), 3));
      const auto upper_size = static_cast<std::size_t>(sqlite3_column_bytes(use.get(), 3));
      // The position is stored before anything is delivered, so a caller that got kMoreData and
      // repeats the index with a larger buffer still gets the quick seek.
      state.key_cache.value_positions[target.id] = {
          index, upper_size > 0 ? std::string(upper, upper_size) : std::string()};
    }
    if (step != SQLITE_ROW) {
      if (step != SQLITE_DONE) return call.Finish(store::ErrorFor(step));
      std::int64_t depth = 0;
      rc = KeyDepth(state, target.id, &depth);
      return call.Finish(rc == kOk ? kNoMoreItems : rc);
    }
    const std::u16string text =
        store::NameFromBytes(sqlite3_column_blob(use.get(), 0), sqlite3_column_bytes(use.get(), 0));
    // The name's room is checked before the data is written, so a short name buffer leaves the
    // data buffer untouched. The extra one is for the terminator: a name of 5 characters needs
    // room for 6.
    if (text.size() + 1 > *name_chars) return call.Finish(kMoreData);
    const auto value_type = static_cast<std::uint32_t>(sqlite3_column_int64(use.get(), 1));
    const void* bytes = sqlite3_column_blob(use.get(), 2);
    const auto length = static_cast<std::uint32_t>(sqlite3_column_bytes(use.get(), 2));
    rc = DeliverData(bytes, length, data, size);
    if (rc == kOk) rc = DeliverName(text, name, name_chars);
    if (rc == kOk && type != nullptr) *type = value_type;
    return call.Finish(rc);
  } catch (...) {
    return kOutOfMemory;
  }
}

bool NameBefore(std::u16string_view a, std::u16string_view b) {
  // std::string compares its chars as unsigned bytes, so this is the order of the stored
  // upper-cased names: a comes before B, and neither of a and A comes before the other.
  return store::UpperNameKey(a) < store::UpperNameKey(b);
}

long DeleteKeyTree(Key parent, const char16_t* path) {
  try {
    Call call(store::GetState(), true);
    Target target;
    long rc = Prepare(call, parent, CanWrite, &target);
    if (rc != kOk) return call.Finish(rc);
    State& state = call.state();
    std::vector<std::u16string_view> parts;
    rc = SplitPath(path, &parts);
    std::int64_t id = 0;
    if (rc == kOk) rc = Walk(call, target.id, parts, false, false, &id);
    if (rc != kOk) return call.Finish(rc);
    if (id == store::kLocalMachineId || id == store::kCurrentUserId) return call.Finish(kAccessDenied);
    store::NoteTreeChanged(state, id);
    store::ForgetKeys(state);
    for (store::Statement statement : {store::kDeleteTreeValues, store::kDeleteTreeKeys}) {
      StatementUse use(state, statement);
      sqlite3_bind_int64(use.get(), 1, id);
      const int step = sqlite3_step(use.get());
      if (step != SQLITE_DONE) return call.Finish(store::ErrorFor(step));
    }
    return call.Finish(kOk);
  } catch (...) {
    return kOutOfMemory;
  }
}

// The store holds its write lock for the whole unit of work and keeps its
// reads in any case.
void KeepReadsInUnitsOfWork() {}

// A transaction is all or nothing by itself: no work is ever left to finish.
std::string TakeUnitOfWorkNote() { return {}; }

namespace {

// Ends the scope's transaction: committed when it changes anything on
// balance, else rolled back, which writes and syncs nothing. SQLITE_OK or
// the commit's error (then the transaction may still be open).
int EndTransaction(State& state) {
  if (!store::HasNetChanges(state)) return store::RunSimple(state, store::kRollback);
  counts::Count(counts::kDiskSync);
  return store::RunSimple(state, store::kCommit);
}

}  // namespace

CallScope::CallScope() {
  State& state = store::GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (++state.scope_depth > 1) return;
  store::ForgetKeys(state);
  store::ForgetTouched(state);
  state.scope_transaction = false;
  state.scope_abandoned = false;
  state.scope_committed = false;
  state.scope_status = store::EnsureOpen(state, nullptr);
  if (state.scope_status != kOk) return;
  state.scope_status = store::ErrorFor(store::RunSimple(state, store::kBeginImmediate));
  state.scope_transaction = state.scope_status == kOk;
}

CallScope::~CallScope() {
  State& state = store::GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth == 0 || --state.scope_depth > 0) return;
  if (state.scope_transaction && state.db != nullptr && !sqlite3_get_autocommit(state.db)) {
    if (state.scope_abandoned || (EndTransaction(state) != SQLITE_OK && !sqlite3_get_autocommit(state.db))) {
      store::RunSimple(state, store::kRollback);
    }
  }
  store::ForgetKeys(state);
  store::ForgetTouched(state);
  store::ForgetPendingMachineKey(state);
  state.scope_transaction = false;
  state.scope_abandoned = false;
  state.scope_committed = false;
  state.scope_status = kOk;
}

long CallScope::Commit() {
  State& state = store::GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth == 0) return kInvalidParameter;
  if (state.scope_depth > 1 || state.scope_abandoned || state.scope_committed) return kOk;
  if (state.scope_status != kOk) return state.scope_status;
  if (!state.scope_transaction || state.db == nullptr || sqlite3_get_autocommit(state.db)) {
    return kBadDatabase;
  }
  const int rc = EndTransaction(state);
  store::ForgetTouched(state);
  state.scope_transaction = false;
  if (rc == SQLITE_OK) {
    state.scope_committed = true;
    return kOk;
  }
  // A commit that fails (a full disk) keeps nothing; the scope's later
  // calls meet the same error, so that no part of its work is kept apart.
  if (!sqlite3_get_autocommit(state.db)) store::RunSimple(state, store::kRollback);
  store::ForgetKeys(state);
  state.scope_status = store::ErrorFor(rc);
  if (state.scope_status == kOk) state.scope_status = kBadDatabase;
  return state.scope_status;
}

long CallScope::Status() const {
  State& state = store::GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.scope_depth == 0 ? kOk : state.scope_status;
}

long CallScope::Abandon() {
  State& state = store::GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth == 0) return kInvalidParameter;
  if (state.scope_status != kOk) return state.scope_status;
  if (!state.scope_transaction) return kBadDatabase;
  // Only a mark: the scope goes on reading its own writes, and the destructor does the rollback.
  // Called in an inner scope, it abandons the work of all the scopes around it too.
  state.scope_abandoned = true;
  return kOk;
}

long CallScope::AbandonOnEmptyMachine() {
  State& state = store::GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth == 0 || state.scope_abandoned) return kInvalidParameter;
  if (state.scope_status != kOk) return state.scope_status;
  if (!state.scope_transaction) return kBadDatabase;
  // The rollback at the end of the scope brings all of it back; until then
  // only the two roots are left. Even a failure half way leaves nothing to
  // keep, so the scope is abandoned either way.
  state.scope_abandoned = true;
  state.touched_unknown = true;  // everything goes, unnoted
  store::ForgetKeys(state);
  const int rc = sqlite3_exec(state.db, "DELETE FROM vals; DELETE FROM keys WHERE parent IS NOT NULL;",
                              nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? kOk : store::ErrorFor(rc);
}

long CallScope::Changes(std::vector<Change>* changes) const {
  if (changes == nullptr) return kInvalidParameter;
  State& state = store::GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth == 0) return kInvalidParameter;
  if (state.scope_status != kOk) return state.scope_status;
  if (!state.scope_transaction || state.db == nullptr || sqlite3_get_autocommit(state.db))
    return kBadDatabase;
  return store::NetChanges(state, changes);
}

std::string StatusText(long status) {
  switch (status) {
    case kOk:
      return "success";
    case kFileNotFound:
      return "the key or value does not exist";
    case kAccessDenied:
      return "access is denied";
    case kInvalidHandle:
      return "the key handle is not valid";
    case kOutOfMemory:
      return "not enough memory";
    case kInvalidParameter:
      return "a parameter is not valid";
    case kBusy:
      return "the machine store is in use by another process";
    case kBadDatabase:
      return "the machine store cannot be opened, or it is damaged";
    case kNotSupported:
      return "not supported on this platform";
    case kKeyDeleted:
      return "the key was deleted since it was opened";
    default:
      return "error " + std::to_string(status);
  }
}

}  // namespace tvx::reg
