// The overlay of an abandoned unit of work on the Windows registry.
//
// A key the unit of work touched has a node. A node may own its values or
// its list of subkeys: it copies them from the system's key the first time
// the unit of work changes them (or starts with none, for a key the unit of
// work created), and from then on that copy is the whole truth about them.
// Whatever a node does not own is read from the system's key, which the
// overlay never writes. Deleting a key removes it from its parent's list and
// drops its nodes and those below it; so a deleted key and everything below
// it is gone even though the system still has it.
//
// Paths and limits follow the machine store's registry (one backslash
// between names, at most 255 characters a name and 512 keys deep). Access
// rights are checked as Windows checks them: a handle's rights before whether
// its key still exists, none on the parent for deleting a named subtree. A
// randomized test runs the same calls through the overlay and through the
// system registry and compares every answer.
#include "registry_win32_overlay.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ascii_case.h"
#include "registry_rules.h"
#include "registry_win32_native.h"

namespace tvx::reg::overlay {
namespace {

using rules::kAllAccess;
using rules::kCreateSubKey;
using rules::kEnumerateSubKeys;
using rules::kQueryValue;
using rules::kSetValueRight;
constexpr std::uint32_t kSystemRead = KEY_READ | KEY_WOW64_64KEY;

struct Value {
  std::u16string name;
  std::u16string upper;
  std::uint32_t type = kTypeNone;
  std::vector<unsigned char> data;
};

struct Subkey {
  std::u16string upper;
  std::u16string name;
};

struct Node {
  // 0 for the system's own key; a key the unit of work created has a number
  // of its own, so that a handle of a key deleted and created again fails.
  std::uint64_t incarnation = 0;
  bool owns_values = false;
  std::vector<Value> values;  // in the order they were set
  bool owns_subkeys = false;
  std::vector<Subkey> subkeys;  // ordered by upper-cased name, as enumerated
};

struct OverlayKey {
  Key root = nullptr;
  std::vector<std::u16string> names;  // below the root, as the caller spelled them
  std::uint32_t access = 0;
  std::uint64_t incarnation = 0;
  std::uint64_t session = 0;
  native::OwnedKey system;  // the system's key, opened at the first read from it
};

struct State {
  std::mutex mutex;
  int scope_depth = 0;
  bool scope_wrote = false;  // a write reached the system registry in this scope
  bool active = false;
  std::uint64_t session = 0;
  std::uint64_t next_incarnation = 1;
  std::map<std::u16string, Node> nodes;       // by place: root tag, then "\NAME" for each upper-cased name
  std::map<std::u16string, long> system_has;  // what the system answered to "does this key exist"
  std::unordered_set<OverlayKey*> handles;
};

State& GetState() {
  static State* state = new State;  // lives as long as the process, for handles closed late
  return *state;
}

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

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

Node* FindNode(State& state, const std::u16string& id) {
  const auto found = state.nodes.find(id);
  return found == state.nodes.end() ? nullptr : &found->second;
}

// Whether the system has the key: kOk, kFileNotFound or the error that
// kept it from saying. The system registry does not change under the unit
// of work, so each answer is asked for once.
long SystemHas(State& state, Key root, const std::u16string& id, const std::u16string& path) {
  const auto known = state.system_has.find(id);
  if (known != state.system_has.end()) return known->second;
  native::OwnedKey opened;
  const long result = native::OpenKey(root, path.c_str(), kSystemRead, &opened);
  if (result == kOk || result == kFileNotFound) state.system_has.emplace(id, result);
  return result;
}

// Where a subkey of this upper-cased name stands, or would stand, in a list
// ordered as the registry enumerates.
std::vector<Subkey>::const_iterator SubkeyPlace(const std::vector<Subkey>& subkeys,
                                                const std::u16string& upper) {
  return std::lower_bound(subkeys.begin(), subkeys.end(), upper,
                          [](const Subkey& key, const std::u16string& up) { return key.upper < up; });
}

// One step down from place to its subkey name: kOk when it exists.
long Step(State& state, Place* place, const std::u16string& name) {
  const std::u16string upper = Upper(name);
  std::u16string child = place->id + u"\\" + upper;
  const Node* parent = FindNode(state, place->id);
  if (parent != nullptr && parent->owns_subkeys) {
    const auto at = SubkeyPlace(parent->subkeys, upper);
    if (at == parent->subkeys.end() || at->upper != upper) return kFileNotFound;
  } else {
    // The parent is the system's own key: so are its subkeys.
    place->names.push_back(name);
    const long result = SystemHas(state, place->root, child, Joined(place->names, place->names.size()));
    place->names.pop_back();
    if (result != kOk) return result;
  }
  place->names.push_back(name);
  place->id = std::move(child);
  const Node* node = FindNode(state, place->id);
  place->incarnation = node == nullptr ? 0 : node->incarnation;
  return kOk;
}

long Walk(State& state, Key root, const std::vector<std::u16string>& names, std::size_t count, Place* place) {
  Place walked = RootPlace(root);
  for (std::size_t i = 0; i < count; ++i) {
    const long result = Step(state, &walked, names[i]);
    if (result != kOk) return result;
  }
  *place = std::move(walked);
  return kOk;
}

bool IsHandle(State& state, Key key) {
  return key != nullptr && state.handles.count(static_cast<OverlayKey*>(key)) != 0;
}

// What a call on key reaches: the key itself and the rights it was opened
// with. As on Windows, a handle without the rights the call needs is refused
// before anything else is looked at, even when its key is gone.
long Resolve(State& state, Key key, std::uint32_t needed, Place* place, std::uint32_t* access) {
  if (native::IsRoot(key)) {
    *place = RootPlace(key);
    *access = kAllAccess;
    return kOk;
  }
  const auto* handle = static_cast<const OverlayKey*>(key);
  if (!state.active || handle->session != state.session) return kInvalidHandle;
  if ((handle->access & needed) != needed) return kAccessDenied;
  Place found;
  const long result = Walk(state, handle->root, handle->names, handle->names.size(), &found);
  if (result == kFileNotFound || (result == kOk && found.incarnation != handle->incarnation)) {
    return kKeyDeleted;
  }
  if (result != kOk) return result;
  *place = std::move(found);
  *access = handle->access;
  return kOk;
}

// The system's key behind a call, to read what the overlay does not own.
long SystemKey(Key key, Key* system) {
  if (native::IsRoot(key)) {
    *system = key;
    return kOk;
  }
  auto* handle = static_cast<OverlayKey*>(key);
  if (!handle->system) {
    const std::u16string path = Joined(handle->names, handle->names.size());
    const long result = native::OpenKey(handle->root, path.c_str(), kSystemRead, &handle->system);
    if (result != kOk) return result;
  }
  *system = handle->system.get();
  return kOk;
}

Node& NodeAt(State& state, const Place& place) {
  Node& node = state.nodes[place.id];
  node.incarnation = place.incarnation;
  return node;
}

// Reads the system's key at place with read(key), which returns kOk or an
// error.
template <typename Read>
long ReadSystemKey(const Place& place, Read read) {
  const std::u16string path = Joined(place.names, place.names.size());
  native::OwnedKey system;
  const long opened = native::OpenKey(place.root, path.c_str(), kSystemRead, &system);
  if (opened != kOk) return opened;
  return read(system.get());
}

// Copies the system key's values into the node, once.
long OwnValues(State& state, const Place& place, Node** out) {
  Node& node = NodeAt(state, place);
  if (!node.owns_values) {
    std::vector<Value> values;
    const long result = ReadSystemKey(place, [&values](Key system) -> long {
      ValueIterator read(system, ValueIterator::Read::kNamesAndData, &native::EnumValue);
      while (read.Next()) {
        Value value;
        value.name.assign(read.Name());
        value.upper = Upper(value.name);
        value.type = read.Type();
        value.data = read.Data();
        values.push_back(std::move(value));
      }
      return read.Status();
    });
    if (result != kOk) return result;
    node.values = std::move(values);
    node.owns_values = true;
  }
  *out = &node;
  return kOk;
}

// Copies the system key's subkey names into the node, once.
long OwnSubkeys(State& state, const Place& place, Node** out) {
  Node& node = NodeAt(state, place);
  if (!node.owns_subkeys) {
    std::vector<Subkey> subkeys;
    const long result = ReadSystemKey(place, [&subkeys](Key system) -> long {
      SubkeyIterator read(system, &native::EnumKey);
      while (read.Next()) {
        Subkey subkey;
        subkey.name.assign(read.Name());
        subkey.upper = Upper(subkey.name);
        subkeys.push_back(std::move(subkey));
      }
      return read.Status();
    });
    if (result != kOk) return result;
    std::sort(subkeys.begin(), subkeys.end(),
              [](const Subkey& a, const Subkey& b) { return a.upper < b.upper; });
    node.subkeys = std::move(subkeys);
    node.owns_subkeys = true;
  }
  *out = &node;
  return kOk;
}

long NewHandle(State& state, const Place& place, std::uint32_t access, Key* out) {
  auto handle = std::make_unique<OverlayKey>();
  handle->root = place.root;
  handle->names = place.names;
  handle->access = access;
  handle->incarnation = place.incarnation;
  handle->session = state.session;
  state.handles.insert(handle.get());
  *out = handle.release();
  return kOk;
}

Value* FindValue(Node& node, const std::u16string& upper) {
  for (Value& value : node.values) {
    if (value.upper == upper) return &value;
  }
  return nullptr;
}

// Runs one call of the overlay under its lock, turning a failed allocation
// into the registry's answer.
template <typename Body>
bool Run(bool (*mine)(State&, Key), Key key, long* result, Body body) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!mine(state, key)) return false;
  try {
    *result = body(state);
  } catch (const std::bad_alloc&) {
    *result = kOutOfMemory;
  }
  return true;
}

// Reads are the overlay's through its handles and, while it is active,
// through the roots; writes also through every other handle, which they may
// not use.
bool ReadIsMine(State& state, Key key) {
  return IsHandle(state, key) || (state.active && native::IsRoot(key));
}
bool WriteIsMine(State& state, Key key) { return IsHandle(state, key) || state.active; }

// A write through a system handle while the overlay is active would reach
// the registry the unit of work must leave alone.
long WriteTarget(State& state, Key key, std::uint32_t needed, Place* place, std::uint32_t* access) {
  if (!IsHandle(state, key) && !native::IsRoot(key)) {
    // What is no handle at all (closed, or never opened) is said to be so.
    const LSTATUS valid = ::RegQueryInfoKeyW(native::Handle(key), nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return valid == ERROR_INVALID_HANDLE ? kInvalidHandle : kAccessDenied;
  }
  return Resolve(state, key, needed, place, access);
}

}  // namespace

void ScopeBegins() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth++ == 0) state.scope_wrote = false;
}

void ScopeEnds() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth == 0 || --state.scope_depth > 0) return;
  state.scope_wrote = false;
  if (!state.active) return;
  state.active = false;
  state.nodes.clear();
  state.system_has.clear();
}

void NoteSystemWrite() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth > 0) state.scope_wrote = true;
}

long Abandon(bool empty_machine) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.scope_depth == 0) return kInvalidParameter;
  if (state.active) return empty_machine ? kInvalidParameter : kOk;
  if (state.scope_wrote) return kNotSupported;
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
  state.active = true;
  ++state.session;
  return kOk;
}

bool OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out, bool create, long* result) {
  return Run(create ? WriteIsMine : ReadIsMine, parent, result, [&](State& state) -> long {
    if (out == nullptr) return kInvalidParameter;
    Place place;
    std::uint32_t parent_access = 0;
    long status = create ? WriteTarget(state, parent, 0, &place, &parent_access)
                         : Resolve(state, parent, 0, &place, &parent_access);
    if (status != kOk) return status;
    std::vector<std::u16string> parts;
    status = SplitPath(path, &parts);
    if (status != kOk) return status;
    if (place.names.size() + parts.size() > kMaxKeyDepth) return kInvalidParameter;
    for (const std::u16string& part : parts) {
      status = Step(state, &place, part);
      if (status == kFileNotFound && create) {
        if ((parent_access & kCreateSubKey) == 0) return kAccessDenied;
        Node* node = nullptr;
        status = OwnSubkeys(state, place, &node);
        if (status != kOk) return status;
        Subkey subkey{Upper(part), part};
        const auto at = SubkeyPlace(node->subkeys, subkey.upper);
        node->subkeys.insert(at, std::move(subkey));
        place.names.push_back(part);
        place.id += u"\\" + Upper(part);
        place.incarnation = state.next_incarnation++;
        Node& created = state.nodes[place.id];
        created = Node{};
        created.incarnation = place.incarnation;
        created.owns_values = true;
        created.owns_subkeys = true;
        continue;
      }
      if (status != kOk) return status;
    }
    return NewHandle(state, place, access, out);
  });
}

bool CloseKey(Key key, long* result) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!IsHandle(state, key)) return false;
  auto* handle = static_cast<OverlayKey*>(key);
  state.handles.erase(handle);
  delete handle;  // and with it the system's key it holds
  *result = kOk;
  return true;
}

bool QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data, std::uint32_t* size,
                long* result) {
  return Run(ReadIsMine, key, result, [&](State& state) -> long {
    Place place;
    std::uint32_t access = 0;
    long status = Resolve(state, key, kQueryValue, &place, &access);
    if (status != kOk) return status;
    if (View(name).size() > kMaxValueNameChars) return kInvalidParameter;
    Node* node = FindNode(state, place.id);
    if (node == nullptr || !node->owns_values) {
      Key system = nullptr;
      status = SystemKey(key, &system);
      return status == kOk ? native::QueryValue(system, name, type, data, size) : status;
    }
    const Value* value = FindValue(*node, Upper(View(name)));
    if (value == nullptr) return kFileNotFound;
    status =
        rules::DeliverData(value->data.data(), static_cast<std::uint32_t>(value->data.size()), data, size);
    if (status == kOk && type != nullptr) *type = value->type;
    return status;
  });
}

bool SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t size,
              long* result) {
  return Run(WriteIsMine, key, result, [&](State& state) -> long {
    Place place;
    std::uint32_t access = 0;
    long status = WriteTarget(state, key, kSetValueRight, &place, &access);
    if (status != kOk) return status;
    if (View(name).size() > kMaxValueNameChars) return kInvalidParameter;
    if ((data == nullptr && size > 0) || size > 0x7FFFFFFFu) return kInvalidParameter;
    Node* node = nullptr;
    status = OwnValues(state, place, &node);
    if (status != kOk) return status;
    const std::u16string upper = Upper(View(name));
    const auto* bytes = static_cast<const unsigned char*>(data);
    Value* value = FindValue(*node, upper);
    if (value == nullptr) {
      node->values.push_back(Value{std::u16string(View(name)), upper, type, {}});
      value = &node->values.back();
    }
    value->type = type;
    value->data.assign(bytes, bytes + size);
    return kOk;
  });
}

bool DeleteValue(Key key, const char16_t* name, long* result) {
  return Run(WriteIsMine, key, result, [&](State& state) -> long {
    Place place;
    std::uint32_t access = 0;
    long status = WriteTarget(state, key, kSetValueRight, &place, &access);
    if (status != kOk) return status;
    if (View(name).size() > kMaxValueNameChars) return kInvalidParameter;
    Node* node = nullptr;
    status = OwnValues(state, place, &node);
    if (status != kOk) return status;
    const std::u16string upper = Upper(View(name));
    const auto found = std::find_if(node->values.begin(), node->values.end(),
                                    [&](const Value& value) { return value.upper == upper; });
    if (found == node->values.end()) return kFileNotFound;
    node->values.erase(found);
    return kOk;
  });
}

bool EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars, long* result) {
  return Run(ReadIsMine, key, result, [&](State& state) -> long {
    Place place;
    std::uint32_t access = 0;
    long status = Resolve(state, key, kEnumerateSubKeys, &place, &access);
    if (status != kOk) return status;
    if (name == nullptr || name_chars == nullptr) return kInvalidParameter;
    const Node* node = FindNode(state, place.id);
    if (node == nullptr || !node->owns_subkeys) {
      Key system = nullptr;
      status = SystemKey(key, &system);
      return status == kOk ? native::EnumKey(system, index, name, name_chars) : status;
    }
    if (index >= node->subkeys.size()) return kNoMoreItems;
    return rules::DeliverName(node->subkeys[index].name, name, name_chars);
  });
}

bool EnumValue(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars, std::uint32_t* type,
               void* data, std::uint32_t* size, long* result) {
  return Run(ReadIsMine, key, result, [&](State& state) -> long {
    Place place;
    std::uint32_t access = 0;
    long status = Resolve(state, key, kQueryValue, &place, &access);
    if (status != kOk) return status;
    if (name == nullptr || name_chars == nullptr) return kInvalidParameter;
    const Node* node = FindNode(state, place.id);
    if (node == nullptr || !node->owns_values) {
      Key system = nullptr;
      status = SystemKey(key, &system);
      return status == kOk ? native::EnumValue(system, index, name, name_chars, type, data, size) : status;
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

bool DeleteKeyTree(Key parent, const char16_t* path, long* result) {
  return Run(WriteIsMine, parent, result, [&](State& state) -> long {
    Place place;
    std::uint32_t access = 0;
    // RegDeleteTreeW opens a named subkey with rights of its own, so the
    // parent handle's rights do not matter then; without a name it empties
    // the key through the handle itself, which must be allowed to change it.
    std::vector<std::u16string> parts;
    long status = SplitPath(path, &parts);
    const std::uint32_t needed = status == kOk && parts.empty() ? kSetValueRight : 0;
    if (status == kOk) status = WriteTarget(state, parent, needed, &place, &access);
    if (status != kOk) return status;
    for (const std::u16string& part : parts) {
      status = Step(state, &place, part);
      if (status != kOk) return status;
    }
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
  const int chars = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, Wide(upper.c_str()),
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
