// The units of work of the Windows registry (see the header).
//
// A key the unit of work touched has a node. A node may own its values or
// its list of subkeys: it copies them from the system's key the first time
// the unit of work changes them (or starts with none, for a key the unit of
// work created), and from then on that copy is the whole truth about them.
// Whatever a node does not own is read from the system's key, which the unit
// of work never writes until its end. Deleting a key removes it from its
// parent's list and drops its nodes and those below it; so a deleted key and
// everything below it is gone even though the system still has it.
//
// What the system's keys held when the unit of work first looked (its base)
// is kept apart from the nodes: the change set is the difference between the
// nodes and the base, key by key in the order of their paths (a key before
// the keys below it): subtrees deleted, keys created, values set and deleted.
// Writing a value what it already holds, or writing it twice, or deleting a
// key and creating it again as it was, adds nothing to it.
//
// Paths and limits follow the machine store's registry (one backslash
// between names, at most 255 characters a name and 512 keys deep). Access
// rights are checked as Windows checks them: a handle's rights before whether
// its key still exists, none on the parent for deleting a named subtree. A
// randomized test runs the same calls through an abandoned unit of work and
// through the system registry and compares every answer.
#include "registry_win32_overlay.h"

#include <tvx/call_counts.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ascii_case.h"
#include "change_journal.h"
#include "registry_rules.h"
#include "registry_win32_journal.h"
#include "registry_win32_native.h"

namespace tvx::reg::overlay {
namespace {

using rules::kAllAccess;
using rules::kCreateSubKey;
using rules::kEnumerateSubKeys;
using rules::kQueryValue;
using rules::kSetValueRight;
constexpr std::uint32_t kSystemRead = KEY_READ | KEY_WOW64_64KEY;
constexpr std::uint32_t kSystemWrite = KEY_READ | KEY_WRITE | KEY_WOW64_64KEY;
// Larger values are read from the registry each time they are read.
constexpr std::uint32_t kLargestKeptValue = 4096;
// The system handles kept for a unit of work; past this many all are closed.
constexpr std::size_t kMostKeptHandles = 512;

struct Value {
  std::u16string name;
  std::u16string upper;
  std::uint32_t type = kTypeNone;
  std::vector<unsigned char> data;
};

// A key's values in the order they were set, found by upper-cased name
// without a walk through all of them (a key may hold many thousands).
class ValueList {
 public:
  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t index) const { return values_[index]; }
  const std::vector<Value>& all() const { return values_; }

  const Value* Find(const std::u16string& upper) const {
    Index();
    const auto found = at_.find(upper);
    return found == at_.end() ? nullptr : &values_[found->second];
  }
  Value* Find(const std::u16string& upper) {
    return const_cast<Value*>(static_cast<const ValueList&>(*this).Find(upper));
  }
  Value& Add(Value value) {
    values_.push_back(std::move(value));
    if (indexed_) at_.emplace(values_.back().upper, values_.size() - 1);
    return values_.back();
  }
  bool Erase(const std::u16string& upper) {
    Index();
    const auto found = at_.find(upper);
    if (found == at_.end()) return false;
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(found->second));
    // The positions after it moved: indexed again at the next look-up.
    at_.clear();
    indexed_ = false;
    return true;
  }
  void Assign(std::vector<Value> values) {
    values_ = std::move(values);
    at_.clear();
    indexed_ = false;
  }

 private:
  void Index() const {
    if (indexed_) return;
    at_.clear();
    for (std::size_t i = 0; i < values_.size(); ++i) at_.emplace(values_[i].upper, i);
    indexed_ = true;
  }

  std::vector<Value> values_;
  mutable std::unordered_map<std::u16string, std::size_t> at_;  // upper-cased name: position
  mutable bool indexed_ = false;
};

struct Subkey {
  std::u16string upper;
  std::u16string name;
};

struct KeptValue {
  long status = kOk;  // kOk, or kFileNotFound for a value known to be missing
  std::uint32_t type = kTypeNone;
  std::vector<unsigned char> data;
};

struct Node {
  std::vector<std::u16string> names;  // below the root, as first spelled
  // 0 for the system's own key; a key the unit of work created has a number
  // of its own, so that a handle of a key deleted and created again fails.
  std::uint64_t incarnation = 0;
  bool owns_values = false;
  ValueList values;
  bool owns_subkeys = false;
  std::vector<Subkey> subkeys;  // ordered by upper-cased name, as enumerated
  // Values written while the node does not own its values, by upper-cased
  // name (absent: deleted), and the order they were first written in: a
  // write needs no copy of the whole key until its values are enumerated.
  struct Written {
    bool present = true;
    Value value;
  };
  std::map<std::u16string, Written> written;
  std::vector<std::u16string> written_order;
  // Reads of the system's values, by upper-cased name: answers to the unit
  // of work's reads once every writer of the process is known, and the base
  // the written values are compared with.
  std::map<std::u16string, KeptValue> kept_values;
};

// The system's key as the unit of work found it, read when first needed.
struct Base {
  bool values_read = false;
  long values_status = kOk;
  ValueList values;
  bool subkeys_read = false;
  long subkeys_status = kOk;
  std::vector<Subkey> subkeys;  // ordered by upper-cased name
};

// A handle of this library.
struct UnitKey {
  Key root = nullptr;
  std::vector<std::u16string> names;  // below the root, as the caller spelled them
  std::uint32_t access = 0;
  std::uint64_t incarnation = 0;
  std::uint64_t session = 0;  // the unit of work it was last resolved in
  native::OwnedKey system;    // outside units of work: the system's key, same path and rights
};

using KeptKeys = std::map<std::u16string, native::OwnedKey>;

struct State {
  std::mutex mutex;
  int scope_depth = 0;
  bool abandoned = false;
  bool touched = false;  // a call reached the unit of work
  long status = kOk;     // the error every call of the unit of work meets
  std::uint64_t session = 0;
  std::uint64_t next_incarnation = 1;
  std::map<std::u16string, Node> nodes;       // by place: root tag, then "\NAME" for each upper-cased name
  std::map<std::u16string, Base> bases;       // by place
  std::map<std::u16string, long> system_has;  // what the system answered to "does this key exist"
  std::unordered_set<UnitKey*> handles;
  // System handles kept for the unit of work, by place.
  KeptKeys read_handles;
  KeptKeys write_handles;
  std::string note;
};

std::atomic<bool> every_writer_seen{false};

State& GetState() {
  static State* state = new State;  // lives as long as the process, for handles closed late
  return *state;
}

bool Active(const State& state) { return state.scope_depth > 0; }

std::u16string_view View(const char16_t* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

long SplitPath(const char16_t* path, std::vector<std::u16string>* parts) {
  std::vector<std::u16string_view> views;
  const long result = rules::SplitPath(path, &views);
  if (result == kOk) parts->assign(views.begin(), views.end());
  return result;
}

std::u16string Joined(const std::vector<std::u16string>& names, std::size_t count) {
  std::u16string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += u'\\';
    path += names[i];
  }
  return path;
}

// Where a key is, found by walking from its root.
struct Place {
  Key root = nullptr;
  std::vector<std::u16string> names;
  std::u16string id;  // the nodes' key
  std::uint64_t incarnation = 0;
};

Place RootPlace(Key root) {
  Place place;
  place.root = root;
  place.id = root == LocalMachine() ? u"M" : u"U";
  return place;
}

std::u16string PlaceId(Key root, std::u16string_view path) {
  std::u16string id = RootPlace(root).id;
  if (!path.empty()) id += u"\\" + Upper(path);
  return id;
}

// Whether other is place or a key below it.
bool AtOrBelow(const std::u16string& other, const std::u16string& place) {
  return other.compare(0, place.size(), place) == 0 &&
         (other.size() == place.size() || other[place.size()] == u'\\');
}

Node* FindNode(State& state, const std::u16string& id) {
  const auto found = state.nodes.find(id);
  return found == state.nodes.end() ? nullptr : &found->second;
}

// ---- The system's key handles, kept for the process ------------------------

void DropKept(KeptKeys* kept, const std::u16string& id) { kept->erase(id); }

void DropKeptAtOrBelow(State& state, const std::u16string& id) {
  for (auto* kept : {&state.read_handles, &state.write_handles}) {
    for (auto at = kept->lower_bound(id); at != kept->end() && at->first.compare(0, id.size(), id) == 0;) {
      if (AtOrBelow(at->first, id)) {
        at = kept->erase(at);
      } else {
        ++at;
      }
    }
  }
}

// How a kept handle is opened: to read, to write a key that is there, or
// to write a key made when it is missing.
enum class Access { kRead, kWrite, kCreate };

// The kept handle of the system's key at path, opened when there is none;
// *fresh says it was opened just now.
long KeptHandle(KeptKeys* kept, Key root, const std::u16string& path, const std::u16string& id, Access access,
                Key* out, bool* fresh) {
  *fresh = false;
  if (path.empty()) {
    *out = root;
    return kOk;
  }
  if (const auto found = kept->find(id); found != kept->end()) {
    *out = found->second.get();
    return kOk;
  }
  Key opened = nullptr;
  const long result = access == Access::kCreate
                          ? native::CreateKey(root, path.c_str(), kSystemWrite, &opened)
                          : native::OpenKey(root, path.c_str(),
                                            access == Access::kRead ? kSystemRead : kSystemWrite, &opened);
  if (result != kOk) return result;
  native::OwnedKey owner(opened);
  if (kept->size() >= kMostKeptHandles) kept->clear();
  kept->emplace(id, std::move(owner));
  *out = opened;
  *fresh = true;
  return kOk;
}

// Runs use(key) on the kept handle of the system's key at path. A kept
// handle whose key was deleted since it was opened (the registry says so)
// is opened again once.
template <typename Use>
long WithKeptKey(KeptKeys* kept, Key root, const std::u16string& path, const std::u16string& id,
                 Access access, Use use) {
  for (int attempt = 0;; ++attempt) {
    Key key = nullptr;
    bool fresh = false;
    const long opened = KeptHandle(kept, root, path, id, access, &key, &fresh);
    if (opened != kOk) return opened;
    const long result = use(key);
    if (fresh || attempt > 0 || (result != kKeyDeleted && result != kInvalidHandle)) return result;
    DropKept(kept, id);
  }
}

template <typename Read>
long ReadSystemKey(State& state, const Place& place, Read read) {
  return WithKeptKey(&state.read_handles, place.root, Joined(place.names, place.names.size()), place.id,
                     Access::kRead, read);
}

// Whether the system has the key: kOk, kFileNotFound or the error that
// kept it from saying. The system registry is taken not to change under the
// unit of work, so each answer is asked for once (and the handle opened to
// ask is kept for the reads that follow).
long SystemHas(State& state, const Place& place) {
  const auto known = state.system_has.find(place.id);
  if (known != state.system_has.end()) return known->second;
  long result = kOk;
  if (!place.names.empty()) {
    Key key = nullptr;
    bool fresh = false;
    result = KeptHandle(&state.read_handles, place.root, Joined(place.names, place.names.size()), place.id,
                        Access::kRead, &key, &fresh);
  }
  if (result == kOk || result == kFileNotFound) state.system_has.emplace(place.id, result);
  return result;
}

// What the system's key held, read once.
long BaseValues(State& state, const Place& place, const ValueList** values) {
  Base& base = state.bases[place.id];
  if (!base.values_read) {
    std::vector<Value> read_values;
    const long result = ReadSystemKey(state, place, [&read_values](Key system) -> long {
      read_values.clear();
      ValueIterator read(system, ValueIterator::Read::kNamesAndData, &native::EnumValue);
      while (read.Next()) {
        Value value;
        value.name.assign(read.Name());
        value.upper = Upper(value.name);
        value.type = read.Type();
        value.data = read.Data();
        read_values.push_back(std::move(value));
      }
      return read.Status();
    });
    if (result != kOk && result != kFileNotFound) return result;
    base.values.Assign(std::move(read_values));
    base.values_status = result;
    base.values_read = true;
  }
  *values = &base.values;
  return kOk;
}

long BaseSubkeys(State& state, const Place& place, const std::vector<Subkey>** subkeys) {
  Base& base = state.bases[place.id];
  if (!base.subkeys_read) {
    std::vector<Subkey> read_subkeys;
    const long result = ReadSystemKey(state, place, [&read_subkeys](Key system) -> long {
      read_subkeys.clear();
      SubkeyIterator read(system, &native::EnumKey);
      while (read.Next()) {
        Subkey subkey;
        subkey.name.assign(read.Name());
        subkey.upper = Upper(subkey.name);
        read_subkeys.push_back(std::move(subkey));
      }
      return read.Status();
    });
    if (result != kOk && result != kFileNotFound) return result;
    std::sort(read_subkeys.begin(), read_subkeys.end(),
              [](const Subkey& a, const Subkey& b) { return a.upper < b.upper; });
    base.subkeys = std::move(read_subkeys);
    base.subkeys_status = result;
    base.subkeys_read = true;
  }
  *subkeys = &base.subkeys;
  return kOk;
}

// ---- Walking the unit of work's view of the machine ---------------------

// Where a subkey of this upper-cased name stands, or would stand, in a list
// ordered as the registry enumerates.
std::vector<Subkey>::const_iterator SubkeyPlace(const std::vector<Subkey>& subkeys,
                                                const std::u16string& upper) {
  return std::lower_bound(subkeys.begin(), subkeys.end(), upper,
                          [](const Subkey& key, const std::u16string& up) { return key.upper < up; });
}

// Walks names[0, count) from root: kOk when the key exists. Only the
// deepest key reached through keys the unit of work did not change is asked
// of the system; a node is only ever made for a key that exists.
long Walk(State& state, Key root, const std::vector<std::u16string>& names, std::size_t count, Place* place) {
  Place walked = RootPlace(root);
  bool unverified = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::u16string upper = Upper(names[i]);
    const Node* parent = FindNode(state, walked.id);
    if (parent != nullptr && parent->owns_subkeys) {
      const auto at = SubkeyPlace(parent->subkeys, upper);
      if (at == parent->subkeys.end() || at->upper != upper) return kFileNotFound;
      unverified = false;
    } else {
      unverified = true;
    }
    walked.names.push_back(names[i]);
    walked.id += u"\\";
    walked.id += upper;
    const Node* node = FindNode(state, walked.id);
    if (node != nullptr) unverified = false;
    walked.incarnation = node == nullptr ? 0 : node->incarnation;
  }
  if (unverified) {
    const long result = SystemHas(state, walked);
    if (result != kOk) return result;
  }
  *place = std::move(walked);
  return kOk;
}

bool IsHandle(State& state, Key key) {
  return key != nullptr && state.handles.count(static_cast<UnitKey*>(key)) != 0;
}

// What a call on key reaches: the key itself and the rights it was opened
// with. As on Windows, a handle without the rights the call needs is refused
// before anything else is looked at, even when its key is gone.
long Resolve(State& state, Key key, std::uint32_t needed, Place* place, std::uint32_t* access) {
  if (state.status != kOk) return state.status;
  if (native::IsRoot(key)) {
    *place = RootPlace(key);
    *access = kAllAccess;
    return kOk;
  }
  if (!IsHandle(state, key)) return kInvalidHandle;
  auto* handle = static_cast<UnitKey*>(key);
  if ((handle->access & needed) != needed) return kAccessDenied;
  Place found;
  const long result = Walk(state, handle->root, handle->names, handle->names.size(), &found);
  if (result == kFileNotFound) return kKeyDeleted;
  if (result != kOk) return result;
  if (handle->session != state.session) {
    // Opened before this unit of work: it names whatever key is at its path.
    handle->session = state.session;
    handle->incarnation = found.incarnation;
  } else if (found.incarnation != handle->incarnation) {
    return kKeyDeleted;
  }
  *place = std::move(found);
  *access = handle->access;
  return kOk;
}

Node& NodeAt(State& state, const Place& place) {
  Node& node = state.nodes[place.id];
  if (node.names.empty()) node.names = place.names;
  node.incarnation = place.incarnation;
  return node;
}

// One value of the system's key as the unit of work found it: kOk (then
// *value holds it), kFileNotFound, or the error that kept it from saying.
long BaseValue(State& state, const Place& place, Node& node, const std::u16string& name,
               const std::u16string& upper, KeptValue* value) {
  const auto kept = node.kept_values.find(upper);
  if (kept != node.kept_values.end()) {
    *value = kept->second;
    return value->status;
  }
  KeptValue read;
  std::uint32_t size = kLargestKeptValue;
  read.data.resize(size);
  read.status = ReadSystemKey(state, place, [&](Key system) {
    size = static_cast<std::uint32_t>(read.data.size());
    long result = native::QueryValue(system, name.c_str(), &read.type, read.data.data(), &size);
    if (result == kMoreData) {
      read.data.resize(size);
      result = native::QueryValue(system, name.c_str(), &read.type, read.data.data(), &size);
    }
    return result;
  });
  if (read.status != kOk && read.status != kFileNotFound) return read.status;
  read.data.resize(read.status == kOk ? size : 0);
  if (read.data.size() <= kLargestKeptValue) node.kept_values[upper] = read;
  *value = std::move(read);
  return value->status;
}

// Makes the node own its values: a copy of the system's, once.
long OwnValues(State& state, const Place& place, Node** out) {
  Node& node = NodeAt(state, place);
  if (!node.owns_values) {
    const ValueList* base = nullptr;
    const long result = BaseValues(state, place, &base);
    if (result != kOk) return result;
    ValueList values = *base;
    for (const std::u16string& upper : node.written_order) {
      const auto written = node.written.find(upper);
      if (written == node.written.end()) continue;  // applied already
      if (!written->second.present) {
        values.Erase(upper);
      } else if (Value* value = values.Find(upper)) {
        value->type = written->second.value.type;
        value->data = written->second.value.data;
      } else {
        values.Add(written->second.value);
      }
      node.written.erase(written);
    }
    node.values = std::move(values);
    node.written.clear();
    node.written_order.clear();
    node.owns_values = true;
  }
  *out = &node;
  return kOk;
}

// Makes the node own its list of subkeys: a copy of the system's, once.
long OwnSubkeys(State& state, const Place& place, Node** out) {
  Node& node = NodeAt(state, place);
  if (!node.owns_subkeys) {
    const std::vector<Subkey>* base = nullptr;
    const long result = BaseSubkeys(state, place, &base);
    if (result != kOk) return result;
    node.subkeys = *base;
    node.owns_subkeys = true;
  }
  *out = &node;
  return kOk;
}

long NewHandle(State& state, Key root, std::vector<std::u16string> names, std::uint32_t access,
               std::uint64_t incarnation, native::OwnedKey system, Key* out) {
  auto handle = std::make_unique<UnitKey>();
  handle->root = root;
  handle->names = std::move(names);
  handle->access = access;
  handle->incarnation = incarnation;
  handle->session = state.session;
  handle->system = std::move(system);
  state.handles.insert(handle.get());
  *out = handle.release();
  return kOk;
}

// ---- Calls outside a unit of work: straight to the system ----------------

// The system's key behind a handle, opened with the handle's rights the
// first time a call outside a unit of work needs it.
long SystemKeyOf(State& state, Key key, Key* system) {
  if (native::IsRoot(key)) {
    *system = key;
    return kOk;
  }
  if (!IsHandle(state, key)) return kInvalidHandle;
  auto* handle = static_cast<UnitKey*>(key);
  if (!handle->system) {
    const std::u16string path = Joined(handle->names, handle->names.size());
    const long result = native::OpenKey(handle->root, path.c_str(), handle->access, &handle->system);
    if (result != kOk) return result == kFileNotFound ? kKeyDeleted : result;
  }
  *system = handle->system.get();
  return kOk;
}

long OpenOutside(State& state, Key parent, const char16_t* path, std::uint32_t access, Key* out,
                 bool create) {
  Key parent_system = nullptr;
  long result = SystemKeyOf(state, parent, &parent_system);
  if (result != kOk) return result;
  std::vector<std::u16string> parts;
  result = SplitPath(path, &parts);
  if (result != kOk) return result;
  std::vector<std::u16string> names;
  if (!native::IsRoot(parent)) names = static_cast<UnitKey*>(parent)->names;
  if (names.size() + parts.size() > kMaxKeyDepth) return kInvalidParameter;
  names.insert(names.end(), parts.begin(), parts.end());
  Key opened = nullptr;
  result = create ? native::CreateKey(parent_system, path, access, &opened)
                  : native::OpenKey(parent_system, path, access, &opened);
  if (result != kOk) return result;
  native::OwnedKey owner(opened);
  return NewHandle(state, native::IsRoot(parent) ? parent : static_cast<UnitKey*>(parent)->root,
                   std::move(names), access, 0, std::move(owner), out);
}

// ---- The change set --------------------------------------------------------

Change ChangeAt(Change::Kind kind, const Place& place, std::u16string path) {
  Change change;
  change.kind = kind;
  change.current_user = place.root == CurrentUser();
  change.path = std::move(path);
  return change;
}

// The difference between the nodes and the system's keys, key by key, in
// the order of their places (a key comes before the keys below it): a key's
// values, then the subkeys it lost or gained.
long ComputeChanges(State& state, std::vector<Change>* changes) {
  std::vector<Change> out;
  for (const auto& [id, node] : state.nodes) {
    if (!node.owns_values && !node.owns_subkeys && node.written.empty()) continue;
    Place place;
    place.root = id[0] == u'M' ? LocalMachine() : CurrentUser();
    place.names = node.names;
    place.id = id;
    place.incarnation = node.incarnation;
    // A key the unit of work created may have been there before it deleted
    // it: the list of the system's subkeys of its parent says, when it was
    // read (it was, when the parent is a key of the system's).
    bool system_has = node.incarnation == 0;
    if (!system_has) {
      const auto parent = state.bases.find(id.substr(0, id.rfind(u'\\')));
      if (parent != state.bases.end() && parent->second.subkeys_read) {
        const std::u16string upper = id.substr(id.rfind(u'\\') + 1);
        const auto at = SubkeyPlace(parent->second.subkeys, upper);
        system_has = at != parent->second.subkeys.end() && at->upper == upper;
      } else {
        const long result = SystemHas(state, place);
        if (result != kOk && result != kFileNotFound) return result;
        system_has = result == kOk;
      }
    }
    const std::u16string path = Joined(place.names, place.names.size());
    const auto below = [&path](const std::u16string& name) {
      return path.empty() ? name : path + u"\\" + name;
    };
    if (node.owns_values) {
      static const ValueList kNoValues;
      const ValueList* base = &kNoValues;
      if (system_has) {
        const long result = BaseValues(state, place, &base);
        if (result != kOk) return result;
      }
      for (const Value& now : node.values.all()) {
        const Value* old = base->Find(now.upper);
        if (old != nullptr && old->type == now.type && old->data == now.data) continue;
        Change change = ChangeAt(Change::kSetValue, place, path);
        change.name = now.name;
        change.type = now.type;
        change.data = now.data;
        if (old != nullptr) {
          change.had_value = true;
          change.old_type = old->type;
          change.old_data = old->data;
        }
        out.push_back(std::move(change));
      }
      for (const Value& old : base->all()) {
        if (node.values.Find(old.upper) != nullptr) continue;
        Change change = ChangeAt(Change::kDeleteValue, place, path);
        change.name = old.name;
        change.had_value = true;
        change.old_type = old.type;
        change.old_data = old.data;
        out.push_back(std::move(change));
      }
    }
    if (!node.owns_values) {
      for (const auto& [upper, written] : node.written) {
        KeptValue old;
        old.status = kFileNotFound;
        if (system_has) {
          const long result =
              BaseValue(state, place, const_cast<Node&>(node), written.value.name, upper, &old);
          if (result != kOk && result != kFileNotFound) return result;
        }
        const bool had = old.status == kOk;
        if (!written.present && !had) continue;
        if (written.present && had && old.type == written.value.type && old.data == written.value.data)
          continue;
        Change change = ChangeAt(written.present ? Change::kSetValue : Change::kDeleteValue, place, path);
        change.name = written.value.name;
        if (written.present) {
          change.type = written.value.type;
          change.data = written.value.data;
        }
        if (had) {
          change.had_value = true;
          change.old_type = old.type;
          change.old_data = std::move(old.data);
        }
        out.push_back(std::move(change));
      }
    }
    if (node.owns_subkeys) {
      static const std::vector<Subkey> kNoSubkeys;
      const std::vector<Subkey>* base = &kNoSubkeys;
      if (system_has) {
        const long result = BaseSubkeys(state, place, &base);
        if (result != kOk) return result;
      }
      for (const Subkey& old : *base) {
        const auto at = SubkeyPlace(node.subkeys, old.upper);
        if (at == node.subkeys.end() || at->upper != old.upper) {
          out.push_back(ChangeAt(Change::kDeleteKey, place, below(old.name)));
        }
      }
      for (const Subkey& now : node.subkeys) {
        const auto at = SubkeyPlace(*base, now.upper);
        if (at == base->end() || at->upper != now.upper) {
          out.push_back(ChangeAt(Change::kCreateKey, place, below(now.name)));
        }
      }
    }
  }
  *changes = std::move(out);
  return kOk;
}

// ---- Applying a change set -------------------------------------------------

long ApplyOne(State& state, const Change& change) {
  const Key root = change.current_user ? CurrentUser() : LocalMachine();
  const std::u16string id = PlaceId(root, change.path);
  switch (change.kind) {
    case Change::kDeleteKey: {
      DropKeptAtOrBelow(state, id);
      if (change.path.empty()) return kAccessDenied;
      const long result = native::DeleteKeyTree(root, change.path.c_str());
      return result == kFileNotFound ? kOk : result;
    }
    case Change::kCreateKey:
      return WithKeptKey(&state.write_handles, root, change.path, id, Access::kCreate,
                         [](Key) -> long { return kOk; });
    case Change::kSetValue:
      return WithKeptKey(&state.write_handles, root, change.path, id, Access::kCreate,
                         [&change](Key key) -> long {
                           return native::SetValue(key, change.name.c_str(), change.type, change.data.data(),
                                                   static_cast<std::uint32_t>(change.data.size()));
                         });
    case Change::kDeleteValue: {
      const long result =
          WithKeptKey(&state.write_handles, root, change.path, id, Access::kWrite,
                      [&change](Key key) -> long { return native::DeleteValue(key, change.name.c_str()); });
      return result == kFileNotFound ? kOk : result;
    }
  }
  return kInvalidParameter;
}

// Whether this process may make the changes: for each change, the deepest
// key on its path that is there opens with write rights (and stays open for
// applying). Nothing is made or changed, so that a process without the
// rights (an account that is no administrator) fails before it writes a
// journal that no later unit of work of it could finish either.
long CheckWriteRights(State& state, const std::vector<Change>& changes) {
  std::unordered_set<std::u16string> checked;
  for (const Change& change : changes) {
    const Key root = change.current_user ? CurrentUser() : LocalMachine();
    std::u16string path = change.path;
    if (change.kind == Change::kDeleteKey) path.erase(std::min(path.size(), path.rfind(u'\\')));
    while (!path.empty()) {
      const std::u16string id = PlaceId(root, path);
      if (!checked.insert(id).second) break;
      Key key = nullptr;
      bool fresh = false;
      const long result = KeptHandle(&state.write_handles, root, path, id, Access::kWrite, &key, &fresh);
      if (result == kOk) break;
      if (result != kFileNotFound) return result;
      const std::size_t above = path.rfind(u'\\');
      path.erase(above == std::u16string::npos ? 0 : above);
    }
  }
  return kOk;
}

// Applies every change in order, then flushes the roots written. Applying
// again what was applied (whole or in part) leaves the same machine.
long ApplyChanges(State& state, const std::vector<Change>& changes) {
  bool machine = false;
  bool user = false;
  for (const Change& change : changes) {
    const long result = ApplyOne(state, change);
    if (result != kOk) return result;
    (change.current_user ? user : machine) = true;
  }
  for (const auto& [written, root] : {std::pair{machine, LocalMachine()}, std::pair{user, CurrentUser()}}) {
    if (!written) continue;
    counts::Count(counts::kDiskSync);
    const LSTATUS flushed = ::RegFlushKey(native::Handle(root));
    if (flushed != ERROR_SUCCESS) return flushed;
  }
  return kOk;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (const wchar_t unit : text) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return out;
}

void AddNote(State& state, const std::string& text) {
  if (!state.note.empty()) state.note += "\n";
  state.note += text;
}

// Finishes a journal left by a unit of work that was cut short. Caller holds
// the journal's lock.
long FinishLeftoverLocked(State& state) {
  std::string bytes;
  long result = journal_file::Read(&bytes);
  if (result == kFileNotFound) return kOk;
  const std::string where = Narrow(journal_file::JournalPath());
  if (result == ERROR_INVALID_OWNER) {
    std::wstring kept_as;
    const long aside = journal_file::SetAside(&kept_as);
    AddNote(state, "did not apply the registry journal " + where +
                       ", written by an account that may not change the registry this way" +
                       (aside == kOk
                            ? "; it was moved to " + Narrow(kept_as)
                            : "; it could not be moved aside (Windows error " + std::to_string(aside) + ")"));
    return aside;
  }
  if (result != kOk) {
    AddNote(state, "cannot read the registry journal " + where + " (Windows error " + std::to_string(result) +
                       "); the registry is left alone until it can be read");
    return result;
  }
  std::vector<Change> changes;
  const journal::ReadResult read = journal::Decode(bytes, &changes);
  if (read == journal::ReadResult::kCutShort) {
    // Cut short while it was written: nothing of it was applied yet.
    journal_file::Remove();
    AddNote(state, "dropped the registry journal " + where + ", " + journal::Describe(read) +
                       ": the registry stays as it was before that unit of work");
    return kOk;
  }
  if (read != journal::ReadResult::kOk) {
    std::wstring kept_as;
    const long aside = journal_file::SetAside(&kept_as);
    AddNote(state, "did not apply the registry journal " + where + ", " + journal::Describe(read) +
                       (aside == kOk
                            ? "; it was moved to " + Narrow(kept_as)
                            : "; it could not be moved aside (Windows error " + std::to_string(aside) + ")"));
    return aside == kOk ? kOk : aside;
  }
  result = ApplyChanges(state, changes);
  if (result != kOk) {
    AddNote(state, "cannot finish the registry journal " + where + " (Windows error " +
                       std::to_string(result) + "); the registry is left alone until it can be finished");
    return result;
  }
  result = journal_file::Remove();
  AddNote(state, "finished the " + std::to_string(changes.size()) +
                     " registry changes of a unit of work that was cut short (journal " + where + ")");
  return result;
}

long FinishLeftover(State& state) {
  if (!journal_file::MayExist()) return kOk;
  const journal_file::Lock lock;
  if (!lock.taken()) {
    AddNote(state, "cannot lock the registry journal beside " + Narrow(journal_file::JournalPath()) +
                       " (Windows error " + std::to_string(lock.error()) + ")");
    return lock.error();
  }
  return FinishLeftoverLocked(state);
}

// Applies a change set whole: the journal first, flushed, then the changes,
// then the journal goes.
long ApplyThroughJournal(State& state, const std::vector<Change>& changes) {
  const journal_file::Lock lock;
  if (!lock.taken()) {
    AddNote(state, "cannot lock the registry journal beside " + Narrow(journal_file::JournalPath()) +
                       " (Windows error " + std::to_string(lock.error()) + "); nothing was changed");
    return lock.error();
  }
  long result = FinishLeftoverLocked(state);  // another process's, left since this unit of work began
  if (result != kOk) return result;
  result = CheckWriteRights(state, changes);
  if (result != kOk) {
    AddNote(state,
            "cannot write the registry (Windows error " + std::to_string(result) + "); nothing was changed");
    return result;
  }
  result = journal_file::Write(journal::Encode(changes));
  if (result != kOk) {
    journal_file::Remove();
    AddNote(state, "cannot write the registry journal " + Narrow(journal_file::JournalPath()) +
                       " (Windows error " + std::to_string(result) + "); nothing was changed");
    return result;
  }
  result = ApplyChanges(state, changes);
  if (result != kOk) {
    AddNote(state, "applying the registry changes failed (Windows error " + std::to_string(result) +
                       "); the journal " + Narrow(journal_file::JournalPath()) +
                       " stays for the next unit of work to finish");
    return result;
  }
  return journal_file::Remove();
}

// Starts the unit of work afresh over the machine as it now is: handles
// opened so far name the keys at their paths.
void Restart(State& state) {
  state.nodes.clear();
  state.bases.clear();
  state.system_has.clear();
  // Handles kept past the unit of work could name keys another process
  // deleted and made again meanwhile.
  state.read_handles.clear();
  state.write_handles.clear();
  ++state.session;
}

long CommitLocked(State& state) {
  std::vector<Change> changes;
  long result = ComputeChanges(state, &changes);
  if (result == kOk && !changes.empty()) result = ApplyThroughJournal(state, changes);
  Restart(state);
  return result;
}

// Runs one call under the lock, turning a failed allocation into the
// registry's answer.
template <typename Body>
long Run(Body body) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  try {
    if (Active(state)) state.touched = true;
    return body(state);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace

void EveryWriterSeen() { every_writer_seen.store(true); }

std::size_t OpenHandleCount() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.handles.size();
}

void ScopeBegins() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth++ > 0) return;
  state.abandoned = false;
  state.touched = false;
  Restart(state);
  try {
    state.status = FinishLeftover(state);
  } catch (const std::bad_alloc&) {
    state.status = kOutOfMemory;
  }
}

void ScopeEnds() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth == 0 || --state.scope_depth > 0) return;
  if (!state.abandoned && state.status == kOk) {
    try {
      CommitLocked(state);
    } catch (const std::bad_alloc&) {
      // Nothing was applied, or the journal stays for the next unit of work.
    }
  }
  Restart(state);
  state.status = kOk;
  state.abandoned = false;
}

long Abandon(bool empty_machine) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!Active(state)) return kInvalidParameter;
  if (state.status != kOk) return state.status;
  if (empty_machine && (state.abandoned || state.touched)) return kInvalidParameter;
  try {
    if (empty_machine) {
      for (Key root : {LocalMachine(), CurrentUser()}) {
        Node& node = state.nodes[RootPlace(root).id];
        node.owns_values = true;
        node.owns_subkeys = true;
      }
    }
  } catch (const std::bad_alloc&) {
    state.nodes.clear();
    return kOutOfMemory;
  }
  state.abandoned = true;
  return kOk;
}

long Commit() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!Active(state)) return kInvalidParameter;
  if (state.scope_depth > 1 || state.abandoned) return kOk;
  if (state.status != kOk) return state.status;
  long result = kOk;
  try {
    result = CommitLocked(state);
  } catch (const std::bad_alloc&) {
    Restart(state);
    result = kOutOfMemory;
  }
  state.status = result;
  return result;
}

long Status() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return Active(state) ? state.status : kOk;
}

namespace {

// A change's path with each key that the system has spelled as the system
// spells it (the keys the unit of work made keep the spelling they were
// made with), as the machine store names them: for people reading a change
// set, never needed to apply one.
long SpellAsTheSystem(State& state, Change* change) {
  std::vector<std::u16string> parts;
  const long split = SplitPath(change->path.c_str(), &parts);
  if (split != kOk) return split;
  Place parent = RootPlace(change->current_user ? CurrentUser() : LocalMachine());
  for (std::u16string& part : parts) {
    if (parent.id != RootPlace(parent.root).id && SystemHas(state, parent) != kOk) break;
    const std::vector<Subkey>* subkeys = nullptr;
    const long result = BaseSubkeys(state, parent, &subkeys);
    if (result != kOk) return result;
    const std::u16string upper = Upper(part);
    const auto at = SubkeyPlace(*subkeys, upper);
    if (at == subkeys->end() || at->upper != upper) break;
    part = at->name;
    parent.names.push_back(part);
    parent.id += u"\\" + upper;
  }
  change->path = Joined(parts, parts.size());
  return kOk;
}

}  // namespace

long Changes(std::vector<Change>* changes) {
  if (changes == nullptr) return kInvalidParameter;
  return Run([&](State& state) -> long {
    if (!Active(state)) return kInvalidParameter;
    if (state.status != kOk) return state.status;
    long result = ComputeChanges(state, changes);
    for (Change& change : *changes) {
      if (result == kOk) result = SpellAsTheSystem(state, &change);
    }
    return result;
  });
}

std::string TakeNote() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return std::exchange(state.note, std::string());
}

long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out, bool create) {
  return Run([&](State& state) -> long {
    if (out == nullptr) return kInvalidParameter;
    if (!Active(state)) return OpenOutside(state, parent, path, access, out, create);
    Place place;
    std::uint32_t parent_access = 0;
    long status = Resolve(state, parent, 0, &place, &parent_access);
    if (status != kOk) return status;
    std::vector<std::u16string> parts;
    status = SplitPath(path, &parts);
    if (status != kOk) return status;
    if (place.names.size() + parts.size() > kMaxKeyDepth) return kInvalidParameter;
    std::vector<std::u16string> names = place.names;
    names.insert(names.end(), parts.begin(), parts.end());
    Place found;
    status = Walk(state, place.root, names, names.size(), &found);
    if (status == kFileNotFound && create) {
      // Step by step from the parent: each missing key is made.
      for (const std::u16string& part : parts) {
        Place next;
        std::vector<std::u16string> step = place.names;
        step.push_back(part);
        status = Walk(state, place.root, step, step.size(), &next);
        if (status == kFileNotFound) {
          if ((parent_access & kCreateSubKey) == 0) return kAccessDenied;
          Node* node = nullptr;
          status = OwnSubkeys(state, place, &node);
          if (status != kOk) return status;
          Subkey subkey{Upper(part), part};
          const auto at = SubkeyPlace(node->subkeys, subkey.upper);
          node->subkeys.insert(at, std::move(subkey));
          next = place;
          next.names.push_back(part);
          next.id += u"\\" + Upper(part);
          next.incarnation = state.next_incarnation++;
          Node& created = state.nodes[next.id];
          created = Node{};
          created.names = next.names;
          created.incarnation = next.incarnation;
          created.owns_values = true;
          created.owns_subkeys = true;
          status = kOk;
        }
        if (status != kOk) return status;
        place = std::move(next);
      }
      found = std::move(place);
    }
    if (status != kOk) return status;
    return NewHandle(state, found.root, std::move(found.names), access, found.incarnation, native::OwnedKey(),
                     out);
  });
}

long CloseKey(Key key) {
  if (key == nullptr) return kInvalidHandle;
  if (native::IsRoot(key)) return kOk;
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!IsHandle(state, key)) return kInvalidHandle;
  auto* handle = static_cast<UnitKey*>(key);
  state.handles.erase(handle);
  delete handle;  // and with it the system's key it holds
  return kOk;
}

long QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data, std::uint32_t* size) {
  return Run([&](State& state) -> long {
    if (!Active(state)) {
      Key system = nullptr;
      const long status = SystemKeyOf(state, key, &system);
      return status == kOk ? native::QueryValue(system, name, type, data, size) : status;
    }
    Place place;
    std::uint32_t access = 0;
    long status = Resolve(state, key, kQueryValue, &place, &access);
    if (status != kOk) return status;
    if (View(name).size() > kMaxValueNameChars) return kInvalidParameter;
    const std::u16string upper = Upper(View(name));
    Node* node = FindNode(state, place.id);
    const Value* held = nullptr;
    if (node != nullptr && node->owns_values) {
      held = node->values.Find(upper);
      if (held == nullptr) return kFileNotFound;
    } else if (node != nullptr) {
      const auto written = node->written.find(upper);
      if (written != node->written.end()) {
        if (!written->second.present) return kFileNotFound;
        held = &written->second.value;
      }
    }
    if (held != nullptr) {
      status =
          rules::DeliverData(held->data.data(), static_cast<std::uint32_t>(held->data.size()), data, size);
      if (status == kOk && type != nullptr) *type = held->type;
      return status;
    }
    if (!every_writer_seen.load()) {
      return ReadSystemKey(state, place,
                           [&](Key system) { return native::QueryValue(system, name, type, data, size); });
    }
    Node& kept_in = NodeAt(state, place);
    auto found = kept_in.kept_values.find(upper);
    if (found == kept_in.kept_values.end()) {
      KeptValue value;
      value.data.resize(kLargestKeptValue);
      std::uint32_t read_size = kLargestKeptValue;
      value.status = ReadSystemKey(state, place, [&](Key system) {
        read_size = kLargestKeptValue;
        return native::QueryValue(system, name, &value.type, value.data.data(), &read_size);
      });
      if (value.status != kOk && value.status != kFileNotFound) {
        // Too large to keep, or an error: the registry answers the caller.
        return ReadSystemKey(state, place,
                             [&](Key system) { return native::QueryValue(system, name, type, data, size); });
      }
      value.data.resize(value.status == kOk ? read_size : 0);
      found = kept_in.kept_values.emplace(upper, std::move(value)).first;
    }
    const KeptValue& value = found->second;
    if (value.status != kOk) return value.status;
    status = rules::DeliverData(value.data.data(), static_cast<std::uint32_t>(value.data.size()), data, size);
    if (status == kOk && type != nullptr) *type = value.type;
    return status;
  });
}

long SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t size) {
  return Run([&](State& state) -> long {
    if (!Active(state)) {
      Key system = nullptr;
      const long status = SystemKeyOf(state, key, &system);
      return status == kOk ? native::SetValue(system, name, type, data, size) : status;
    }
    Place place;
    std::uint32_t access = 0;
    long status = Resolve(state, key, kSetValueRight, &place, &access);
    if (status != kOk) return status;
    if (View(name).size() > kMaxValueNameChars) return kInvalidParameter;
    if ((data == nullptr && size > 0) || size > 0x7FFFFFFFu) return kInvalidParameter;
    Node& node = NodeAt(state, place);
    const std::u16string upper = Upper(View(name));
    const auto* bytes = static_cast<const unsigned char*>(data);
    Value* value = nullptr;
    if (node.owns_values) {
      value = node.values.Find(upper);
      if (value == nullptr) value = &node.values.Add(Value{std::u16string(View(name)), upper, type, {}});
    } else {
      const auto [written, first] = node.written.try_emplace(upper);
      if (first) node.written_order.push_back(upper);
      if (first || !written->second.present)
        written->second.value = Value{std::u16string(View(name)), upper, type, {}};
      written->second.present = true;
      value = &written->second.value;
    }
    value->type = type;
    value->data.assign(bytes, bytes + size);
    return kOk;
  });
}

long DeleteValue(Key key, const char16_t* name) {
  return Run([&](State& state) -> long {
    if (!Active(state)) {
      Key system = nullptr;
      const long status = SystemKeyOf(state, key, &system);
      return status == kOk ? native::DeleteValue(system, name) : status;
    }
    Place place;
    std::uint32_t access = 0;
    long status = Resolve(state, key, kSetValueRight, &place, &access);
    if (status != kOk) return status;
    if (View(name).size() > kMaxValueNameChars) return kInvalidParameter;
    Node& node = NodeAt(state, place);
    const std::u16string upper = Upper(View(name));
    if (node.owns_values) return node.values.Erase(upper) ? kOk : kFileNotFound;
    const auto written = node.written.find(upper);
    if (written != node.written.end()) {
      if (!written->second.present) return kFileNotFound;
      written->second.present = false;
      return kOk;
    }
    KeptValue old;
    status = BaseValue(state, place, node, std::u16string(View(name)), upper, &old);
    if (status != kOk) return status;
    Node::Written& deleted = node.written[upper];
    node.written_order.push_back(upper);
    deleted.present = false;
    deleted.value = Value{std::u16string(View(name)), upper, old.type, {}};
    return kOk;
  });
}

long EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars) {
  return Run([&](State& state) -> long {
    if (!Active(state)) {
      Key system = nullptr;
      const long status = SystemKeyOf(state, key, &system);
      return status == kOk ? native::EnumKey(system, index, name, name_chars) : status;
    }
    Place place;
    std::uint32_t access = 0;
    long status = Resolve(state, key, kEnumerateSubKeys, &place, &access);
    if (status != kOk) return status;
    if (name == nullptr || name_chars == nullptr) return kInvalidParameter;
    const Node* node = FindNode(state, place.id);
    const std::vector<Subkey>* subkeys = nullptr;
    if (node != nullptr && node->owns_subkeys) {
      subkeys = &node->subkeys;
    } else if (every_writer_seen.load()) {
      status = BaseSubkeys(state, place, &subkeys);
      if (status != kOk) return status;
    } else {
      return ReadSystemKey(state, place,
                           [&](Key system) { return native::EnumKey(system, index, name, name_chars); });
    }
    if (index >= subkeys->size()) return kNoMoreItems;
    return rules::DeliverName((*subkeys)[index].name, name, name_chars);
  });
}

long EnumValue(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars, std::uint32_t* type,
               void* data, std::uint32_t* size) {
  return Run([&](State& state) -> long {
    if (!Active(state)) {
      Key system = nullptr;
      const long status = SystemKeyOf(state, key, &system);
      return status == kOk ? native::EnumValue(system, index, name, name_chars, type, data, size) : status;
    }
    Place place;
    std::uint32_t access = 0;
    long status = Resolve(state, key, kQueryValue, &place, &access);
    if (status != kOk) return status;
    if (name == nullptr || name_chars == nullptr) return kInvalidParameter;
    Node* node = FindNode(state, place.id);
    if (node != nullptr && !node->owns_values && !node->written.empty()) {
      // The key's values as written: the system's with the writes over them.
      status = OwnValues(state, place, &node);
      if (status != kOk) return status;
    }
    if (node == nullptr || !node->owns_values) {
      return ReadSystemKey(state, place, [&](Key system) {
        return native::EnumValue(system, index, name, name_chars, type, data, size);
      });
    }
    if (index >= node->values.size()) return kNoMoreItems;
    const Value& value = node->values[index];
    if (value.name.size() + 1 > *name_chars) return kMoreData;
    status = rules::DeliverData(value.data.data(), static_cast<std::uint32_t>(value.data.size()), data, size);
    if (status == kOk) status = rules::DeliverName(value.name, name, name_chars);
    if (status == kOk && type != nullptr) *type = value.type;
    return status;
  });
}

long DeleteKeyTree(Key parent, const char16_t* path) {
  return Run([&](State& state) -> long {
    if (!Active(state)) {
      Key system = nullptr;
      const long status = SystemKeyOf(state, parent, &system);
      if (status != kOk) return status;
      // Kept handles below would read a deleted key.
      state.read_handles.clear();
      state.write_handles.clear();
      return native::DeleteKeyTree(system, path);
    }
    Place place;
    std::uint32_t access = 0;
    // RegDeleteTreeW opens a named subkey with rights of its own, so the
    // parent handle's rights do not matter then; without a name it empties
    // the key through the handle itself, which must be allowed to change it.
    std::vector<std::u16string> parts;
    long status = SplitPath(path, &parts);
    const std::uint32_t needed = status == kOk && parts.empty() ? kSetValueRight : 0;
    if (status == kOk) status = Resolve(state, parent, needed, &place, &access);
    if (status != kOk) return status;
    std::vector<std::u16string> names = place.names;
    names.insert(names.end(), parts.begin(), parts.end());
    status = Walk(state, place.root, names, names.size(), &place);
    if (status != kOk) return status;
    if (place.names.empty()) return kAccessDenied;  // a root is never deleted

    Place above;
    status = Walk(state, place.root, place.names, place.names.size() - 1, &above);
    if (status != kOk) return status;
    Node* node = nullptr;
    status = OwnSubkeys(state, above, &node);
    if (status != kOk) return status;
    const std::u16string upper = Upper(place.names.back());
    node->subkeys.erase(std::remove_if(node->subkeys.begin(), node->subkeys.end(),
                                       [&](const Subkey& key) { return key.upper == upper; }),
                        node->subkeys.end());
    const std::u16string below = place.id + u"\\";
    state.nodes.erase(place.id);
    for (auto at = state.nodes.lower_bound(below);
         at != state.nodes.end() && at->first.compare(0, below.size(), below) == 0;) {
      at = state.nodes.erase(at);
    }
    return kOk;
  });
}

std::u16string Upper(std::u16string_view name) {
  std::u16string upper(name);
  if (upper.empty()) return upper;
  const int chars =
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, reinterpret_cast<const wchar_t*>(upper.c_str()),
                      static_cast<int>(upper.size()), reinterpret_cast<wchar_t*>(upper.data()),
                      static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (chars != static_cast<int>(upper.size())) {
    // Never expected: fall back to ASCII letters, which keeps equal names equal.
    upper.assign(name);
    AsciiUpperInPlace(&upper);
  }
  return upper;
}

}  // namespace tvx::reg::overlay
