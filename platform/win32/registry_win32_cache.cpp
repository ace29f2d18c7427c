// What one unit of work has read from the Windows registry (see the header).
//
// A handle opened inside the unit of work, from a root or from another such
// handle, is known by its place: "M" or "U" for the root, then "\NAME" for
// each upper-cased name. What is kept hangs off the place, so that every
// handle of a key sees the same values and what one handle writes the next
// read through another one sees.
#include "registry_win32_cache.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ascii_case.h"
#include "registry_rules.h"
#include "registry_win32_native.h"

namespace tvx::reg::cache {
namespace {

constexpr std::uint32_t kQueryValueRight = KEY_QUERY_VALUE;
constexpr std::uint32_t kEnumerateRight = KEY_ENUMERATE_SUB_KEYS;
// Larger values are read from the registry each time, as on the machine store.
constexpr std::uint32_t kLargestKeptValue = 4096;
constexpr std::u16string_view kKeptPlace = u"M\\SOFTWARE";

struct KeptValue {
  long status = kOk;  // kOk, or kFileNotFound for a value known to be missing
  std::uint32_t type = kTypeNone;
  std::vector<unsigned char> data;
};

struct KeptKey {
  std::map<std::u16string, KeptValue> values;  // by upper-cased name
  std::vector<std::u16string> subkeys;         // as far as enumerated, in the registry's order
  bool subkeys_complete = false;
};

struct Handle {
  std::u16string place;
  std::uint32_t access = 0;
};

struct Spare {
  std::uint32_t access = 0;
  Key key = nullptr;
};

struct State {
  std::mutex mutex;
  int scope_depth = 0;
  std::unordered_map<Key, Handle> handles;  // opened inside the running unit of work
  std::map<std::u16string, KeptKey> keys;   // by place
  // Handles of kept keys that their callers closed, still open, for the
  // next open of the same key with the same rights.
  std::multimap<std::u16string, Spare> spares;  // by place
  std::unordered_set<Key> spare_keys;
};

// Set once every writer of the process is known to write through this
// library; a handle opened before then is known by no place, so a write
// through it drops everything kept.
std::atomic<bool> every_writer_seen{false};

// Whether what the running unit of work reads is kept.
bool Keeping(const State& state) { return state.scope_depth > 0 && every_writer_seen.load(); }

State& GetState() {
  static State* state = new State;  // lives as long as the process, for calls made late
  return *state;
}

// Upper-cases an ASCII name; false for any other name, which is then not
// kept (the registry's case rules beyond ASCII are its own).
bool UpperAscii(std::u16string_view name, std::u16string* upper) {
  upper->assign(name);
  for (char16_t& unit : *upper) {
    if (unit >= 0x80) return false;
    unit = AsciiUpper(unit);
  }
  return true;
}

bool IsKeptPlace(const std::u16string& place) {
  return place.compare(0, kKeptPlace.size(), kKeptPlace) == 0 &&
         (place.size() == kKeptPlace.size() || place[kKeptPlace.size()] == u'\\');
}

// The place of key while a unit of work runs; false when it is not known.
bool PlaceOf(State& state, Key key, std::u16string* place) {
  if (key == LocalMachine()) {
    *place = u"M";
    return true;
  }
  if (key == CurrentUser()) {
    *place = u"U";
    return true;
  }
  const auto found = state.handles.find(key);
  if (found == state.handles.end()) return false;
  *place = found->second.place;
  return true;
}

// The place of path below parent's place; false when path is none the
// registry interface allows or is not ASCII.
bool PlaceBelow(const std::u16string& parent, const char16_t* path, std::u16string* place) {
  std::vector<std::u16string_view> parts;
  if (rules::SplitPath(path, &parts) != kOk) return false;
  *place = parent;
  std::u16string upper;
  for (const std::u16string_view part : parts) {
    if (!UpperAscii(part, &upper)) return false;
    *place += u'\\';
    *place += upper;
  }
  return true;
}

// A kept key whose values key may read or write, or null.
KeptKey* KeptFor(State& state, Key key, std::uint32_t needed) {
  if (!Keeping(state)) return nullptr;
  const auto found = state.handles.find(key);
  if (found == state.handles.end() || !IsKeptPlace(found->second.place)) return nullptr;
  if ((found->second.access & needed) != needed) return nullptr;
  return &state.keys[found->second.place];
}

void CloseSpare(State& state, const Spare& spare) {
  state.spare_keys.erase(spare.key);
  native::CloseKey(spare.key);
}

void DropEverything(State& state) {
  state.keys.clear();
  state.handles.clear();
  for (const auto& [place, spare] : state.spares) CloseSpare(state, spare);
  state.spares.clear();
}

// Knows the handle just opened by its place. Without memory for that it
// stays unknown, which is always safe: everything is read from the registry
// then, and a write through it drops everything kept.
void Track(State& state, Key key, std::u16string place, std::uint32_t access) {
  if (native::IsRoot(key)) return;
  try {
    state.handles[key] = Handle{std::move(place), access};
  } catch (const std::bad_alloc&) {
    DropEverything(state);
  }
}

// A spare handle of place with these rights, now the caller's; null when
// there is none.
Key TakeSpare(State& state, const std::u16string& place, std::uint32_t access) {
  const auto [first, last] = state.spares.equal_range(place);
  for (auto at = first; at != last; ++at) {
    if (at->second.access != access) continue;
    const Key key = at->second.key;
    state.handles[key] = Handle{place, access};
    state.spare_keys.erase(key);
    state.spares.erase(at);
    return key;
  }
  return nullptr;
}

// The place a handle opened inside the running unit of work would have:
// false when it would be known by none.
bool PlaceToOpen(State& state, Key parent, const char16_t* path, std::uint32_t access,
                 std::u16string* place) {
  if (!Keeping(state)) return false;
  // The 32-bit view redirects paths: what it opens is not known by its path.
  if ((access & KEY_WOW64_32KEY) != 0) return false;
  std::u16string parent_place;
  return PlaceOf(state, parent, &parent_place) && PlaceBelow(parent_place, path, place);
}

// Whether other is place or a key below it.
bool AtOrBelow(const std::u16string& other, const std::u16string& place) {
  return other.compare(0, place.size(), place) == 0 &&
         (other.size() == place.size() || other[place.size()] == u'\\');
}

// Everything kept at place and below it; its handles become unknown, so that
// they meet the registry's own answer for a deleted key. (Keys sharing the
// start of place's last name sort among those below it.)
void DropTree(State& state, const std::u16string& place) {
  const auto shares_start = [&place](const std::u16string& other) {
    return other.compare(0, place.size(), place) == 0;
  };
  for (auto at = state.keys.lower_bound(place); at != state.keys.end() && shares_start(at->first);) {
    at = AtOrBelow(at->first, place) ? state.keys.erase(at) : std::next(at);
  }
  for (auto at = state.spares.lower_bound(place); at != state.spares.end() && shares_start(at->first);) {
    if (AtOrBelow(at->first, place)) {
      CloseSpare(state, at->second);
      at = state.spares.erase(at);
    } else {
      ++at;
    }
  }
  for (auto at = state.handles.begin(); at != state.handles.end();) {
    at = AtOrBelow(at->second.place, place) ? state.handles.erase(at) : std::next(at);
  }
}

// The subkey lists of place and of every key above it, which a key created
// on the way may have changed.
void DropSubkeyListsOnPath(State& state, const std::u16string& place) {
  std::size_t end = place.size();
  while (true) {
    const auto found = state.keys.find(place.substr(0, end));
    if (found != state.keys.end()) {
      found->second.subkeys.clear();
      found->second.subkeys_complete = false;
    }
    const std::size_t split = place.rfind(u'\\', end - 1);
    if (split == std::u16string::npos) return;
    end = split;
  }
}

// Runs one call under the lock; a failed allocation drops everything kept,
// so that nothing half updated is ever answered.
template <typename Body>
long Run(Body body) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  try {
    return body(state);
  } catch (const std::bad_alloc&) {
    DropEverything(state);
    return kOutOfMemory;
  }
}

// Before a write through key: the name the kept key holds it under, or
// false when the write changes what is not known by name (then nothing of
// the key's values is kept). *kept is null when key is not kept at all.
bool PrepareValueWrite(State& state, Key key, const char16_t* name, KeptKey** kept, std::u16string* upper) {
  *kept = nullptr;
  if (!Keeping(state)) return false;
  std::u16string place;
  if (!PlaceOf(state, key, &place) || !IsKeptPlace(place)) {
    // A key known by no place, or one outside what is kept, might still be
    // one of the kept keys under another name.
    DropEverything(state);
    return false;
  }
  const auto found = state.keys.find(place);
  if (found == state.keys.end()) return false;
  *kept = &found->second;
  const std::u16string_view view = name == nullptr ? std::u16string_view() : std::u16string_view(name);
  if (view.size() > kMaxValueNameChars || !UpperAscii(view, upper)) {
    (*kept)->values.clear();
    return false;
  }
  return true;
}

}  // namespace

void EveryWriterSeen() { every_writer_seen.store(true); }

void ScopeBegins() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  ++state.scope_depth;
}

void ScopeEnds() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth == 0 || --state.scope_depth > 0) return;
  DropEverything(state);
}

long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  return Run([&](State& state) -> long {
    std::u16string place;
    const bool known = out != nullptr && PlaceToOpen(state, parent, path, access, &place);
    if (known) {
      if (const Key spare = TakeSpare(state, place, access)) {
        *out = spare;
        return kOk;
      }
    }
    const long status = native::OpenKey(parent, path, access, out);
    if (status == kOk && known) Track(state, *out, std::move(place), access);
    return status;
  });
}

long CreateKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  return Run([&](State& state) -> long {
    std::u16string place;
    const bool known = out != nullptr && PlaceToOpen(state, parent, path, access, &place);
    if (known) {
      // A spare handle says the key is there: nothing is created.
      if (const Key spare = TakeSpare(state, place, access)) {
        *out = spare;
        return kOk;
      }
      DropSubkeyListsOnPath(state, place);
    } else if (Keeping(state)) {
      DropEverything(state);
    }
    const long status = native::CreateKey(parent, path, access, out);
    if (status == kOk && known) Track(state, *out, std::move(place), access);
    return status;
  });
}

long CloseKey(Key key) {
  return Run([&](State& state) -> long {
    // Closed already, though still open for the next caller.
    if (state.spare_keys.count(key) != 0) return kInvalidHandle;
    const auto found = state.handles.find(key);
    if (found == state.handles.end()) return native::CloseKey(key);
    if (Keeping(state) && IsKeptPlace(found->second.place)) {
      state.spares.emplace(found->second.place, Spare{found->second.access, key});
      state.spare_keys.insert(key);
      state.handles.erase(found);
      return kOk;
    }
    state.handles.erase(found);
    return native::CloseKey(key);
  });
}

long QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data, std::uint32_t* size) {
  return Run([&](State& state) -> long {
    KeptKey* kept = KeptFor(state, key, kQueryValueRight);
    std::u16string upper;
    const std::u16string_view view = name == nullptr ? std::u16string_view() : std::u16string_view(name);
    if (kept == nullptr || view.size() > kMaxValueNameChars || !UpperAscii(view, &upper)) {
      return native::QueryValue(key, name, type, data, size);
    }
    auto found = kept->values.find(upper);
    if (found == kept->values.end()) {
      KeptValue value;
      value.data.resize(kLargestKeptValue);
      std::uint32_t read_size = kLargestKeptValue;
      value.status = native::QueryValue(key, name, &value.type, value.data.data(), &read_size);
      if (value.status != kOk && value.status != kFileNotFound) {
        // Too large to keep, or an error: the registry answers the caller.
        return native::QueryValue(key, name, type, data, size);
      }
      value.data.resize(value.status == kOk ? read_size : 0);
      found = kept->values.emplace(upper, std::move(value)).first;
    }
    const KeptValue& value = found->second;
    if (value.status != kOk) return value.status;
    const long status =
        rules::DeliverData(value.data.data(), static_cast<std::uint32_t>(value.data.size()), data, size);
    if (status == kOk && type != nullptr) *type = value.type;
    return status;
  });
}

long SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t size) {
  return Run([&](State& state) -> long {
    KeptKey* kept = nullptr;
    std::u16string upper;
    const bool by_name = PrepareValueWrite(state, key, name, &kept, &upper);
    const long status = native::SetValue(key, name, type, data, size);
    if (by_name) {
      if (status == kOk && size <= kLargestKeptValue) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        KeptValue& value = kept->values[upper];
        value.status = kOk;
        value.type = type;
        value.data.assign(bytes, bytes + (bytes == nullptr ? 0 : size));
      } else {
        kept->values.erase(upper);
      }
    }
    return status;
  });
}

long DeleteValue(Key key, const char16_t* name) {
  return Run([&](State& state) -> long {
    KeptKey* kept = nullptr;
    std::u16string upper;
    const bool by_name = PrepareValueWrite(state, key, name, &kept, &upper);
    const long status = native::DeleteValue(key, name);
    if (by_name) {
      if (status == kOk || status == kFileNotFound) {
        KeptValue& value = kept->values[upper];
        value.status = kFileNotFound;
        value.type = kTypeNone;
        value.data.clear();
      } else {
        kept->values.erase(upper);
      }
    }
    return status;
  });
}

long EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars) {
  return Run([&](State& state) -> long {
    KeptKey* kept = KeptFor(state, key, kEnumerateRight);
    if (kept == nullptr || name == nullptr || name_chars == nullptr) {
      return native::EnumKey(key, index, name, name_chars);
    }
    if (index < kept->subkeys.size()) return rules::DeliverName(kept->subkeys[index], name, name_chars);
    if (kept->subkeys_complete) return kNoMoreItems;
    if (index > kept->subkeys.size()) return native::EnumKey(key, index, name, name_chars);
    // The next name in order: read it whole and keep it.
    char16_t read[kMaxKeyNameChars + 1];
    std::uint32_t chars = kMaxKeyNameChars + 1;
    const long status = native::EnumKey(key, index, read, &chars);
    if (status == kNoMoreItems) {
      kept->subkeys_complete = true;
      return status;
    }
    if (status != kOk) return native::EnumKey(key, index, name, name_chars);
    kept->subkeys.emplace_back(read, chars);
    return rules::DeliverName(kept->subkeys.back(), name, name_chars);
  });
}

long DeleteKeyTree(Key parent, const char16_t* path) {
  return Run([&](State& state) -> long {
    const long status = native::DeleteKeyTree(parent, path);
    if (!Keeping(state)) return status;
    std::u16string parent_place;
    std::u16string place;
    if (!PlaceOf(state, parent, &parent_place) || !PlaceBelow(parent_place, path, &place)) {
      DropEverything(state);
      return status;
    }
    // Even a delete that failed half way may have removed some of the tree.
    DropTree(state, place);
    const std::size_t last = place.rfind(u'\\');
    if (last != std::u16string::npos) DropSubkeyListsOnPath(state, place.substr(0, last));
    return status;
  });
}

}  // namespace tvx::reg::cache
