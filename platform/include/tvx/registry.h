// The platform's registry, as narrow as the module and the settings library
// need it. The shape follows the Win32 registry functions so that the Windows
// build maps each call one to one; the other builds keep the registry in the
// machine store (a SQLite file).
//
// Every function returns a Win32 error code (kOk on success). Out-parameters
// are left untouched on failure.
#pragma once

#include <tvx/scoped_handle.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32) && defined(TVX_BUILDING_REGISTRY)
#define TVX_REGISTRY_API __declspec(dllexport)
#elif defined(_WIN32)
#define TVX_REGISTRY_API __declspec(dllimport)
#elif defined(TVX_BUILDING_REGISTRY)
#define TVX_REGISTRY_API __attribute__((visibility("default")))
#else
#define TVX_REGISTRY_API
#endif

namespace tvx::reg {

// An open key. The predefined roots carry the Win32 handle values.
using Key = void*;

inline Key LocalMachine() { return reinterpret_cast<Key>(static_cast<std::uintptr_t>(0x80000002u)); }
inline Key CurrentUser() { return reinterpret_cast<Key>(static_cast<std::uintptr_t>(0x80000001u)); }

// Win32 error codes used here.
enum : long {
  kOk = 0,
  kFileNotFound = 2,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kOutOfMemory = 14,
  kInvalidParameter = 87,
  kMoreData = 234,
  kNoMoreItems = 259,
  kBadDatabase = 1009,  // the store cannot be opened or is corrupt
  kBusy = 170,          // the store stayed locked by another process
  kNotSupported = 50,   // the platform cannot do what was asked
  kKeyDeleted = 1018,   // the handle's key was deleted since it was opened
};

// Access masks (Win32 values).
enum : std::uint32_t {
  kKeyRead = 0x20019,
  kKeyWrite = 0x20006,
  kKeyWow64_64 = 0x0100,
};

// Value types (Win32 values).
enum : std::uint32_t {
  kTypeNone = 0,
  kTypeSz = 1,
  kTypeExpandSz = 2,
  kTypeBinary = 3,
  kTypeDword = 4,
  kTypeMultiSz = 7,
  kTypeQword = 11,
};

// Limits, as on Windows.
inline constexpr std::uint32_t kMaxKeyNameChars = 255;
inline constexpr std::uint32_t kMaxValueNameChars = 16383;
inline constexpr std::uint32_t kMaxKeyDepth = 512;

// RegOpenKeyExW: opens path (relative to parent; empty opens parent again).
[[nodiscard]] TVX_REGISTRY_API long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out);
// RegCreateKeyExW (non-volatile): opens or creates path with every missing key on it.
[[nodiscard]] TVX_REGISTRY_API long CreateKey(Key parent, const char16_t* path, std::uint32_t access,
                                              Key* out);
TVX_REGISTRY_API long CloseKey(Key key);
// RegQueryValueExW: data may be null to ask for the size; *size in bytes.
// kMoreData when data is given and *size is too small (then *size is the
// needed size). name null or empty is the default value.
TVX_REGISTRY_API long QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data,
                                 std::uint32_t* size);
TVX_REGISTRY_API long SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data,
                               std::uint32_t size);
TVX_REGISTRY_API long DeleteValue(Key key, const char16_t* name);
// RegEnumKeyExW: *name_chars is the buffer's capacity in characters
// (terminator included) on entry and the name's length without terminator on
// return. kMoreData when the name does not fit, kNoMoreItems past the end.
TVX_REGISTRY_API long EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars);
// RegEnumValueW, with the same conventions for the name; data as QueryValue.
TVX_REGISTRY_API long EnumValue(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars,
                                std::uint32_t* type, void* data, std::uint32_t* size);
// RegDeleteTreeW followed by deleting the key itself: removes path and
// everything below it. A root itself is never deleted.
TVX_REGISTRY_API long DeleteKeyTree(Key parent, const char16_t* path);

// True when name a comes before name b in the registry's order of names, the
// order in which EnumKey gives subkeys: compared upper-cased, code unit by
// code unit. (EnumValue gives values in the order the system keeps them,
// which on Windows is the order they were created in.)
TVX_REGISTRY_API bool NameBefore(std::u16string_view a, std::u16string_view b);

// One change of a unit of work's change set: the difference, key by key and
// value by value, between the machine as the unit of work found it and as it
// leaves it.
struct Change {
  enum Kind : std::uint8_t {
    kDeleteKey = 1,    // the key and everything below it
    kCreateKey = 2,    // a key that was not there (with every missing key above it)
    kSetValue = 3,     // name gets type and data
    kDeleteValue = 4,  // name is gone
  };
  Kind kind = kSetValue;
  bool current_user = false;  // below HKEY_CURRENT_USER, else HKEY_LOCAL_MACHINE
  std::u16string path;        // below the root, one backslash between names
  std::u16string name;        // the value (kSetValue, kDeleteValue)
  std::uint32_t type = kTypeNone;
  std::vector<unsigned char> data;
  // What the value held before (kSetValue, kDeleteValue): had_value false
  // for a value the unit of work added.
  bool had_value = false;
  std::uint32_t old_type = kTypeNone;
  std::vector<unsigned char> old_data;
};

// A status of these functions in words, for the person reading a message:
// the system's own text on Windows, what it means for the machine store
// elsewhere (170: the store is in use by another process).
TVX_REGISTRY_API std::string StatusText(long status);

// Tells the registry that every writer of the registry in this process
// writes through this interface, so that a unit of work may keep what it has
// read for its later reads (Windows; the machine store keeps its reads within
// a transaction anyway). Without this promise each read of a unit of work
// asks the registry afresh for what the unit of work has not written: a
// settings library that writes the registry on its own would otherwise leave
// the kept reads stale. Process-wide; cannot be taken back.
TVX_REGISTRY_API void KeepReadsInUnitsOfWork();

// The keys open through this interface in this process: handles that
// OpenKey or CreateKey gave and CloseKey has not closed yet (on Windows those
// of units of work, which are not the system's handles; a key opened outside
// one is a handle of the system's, which the process's handle count holds).
TVX_REGISTRY_API std::size_t OpenKeyCount();

// What the registry has to say about the work a killed process left: a
// unit of work found half applied and finished, or a journal that could not
// be read and was set aside. Empty when there is nothing new to say; each
// note is given once.
TVX_REGISTRY_API std::string TakeUnitOfWorkNote();

// One exported call of the module is one unit of work on the registry: it
// reads through and writes into its unit of work, and at its end only its
// net change set reaches the machine, once. A unit of work that changes
// nothing on balance writes nothing (on the machine store: no write
// transaction is committed, so nothing is synced; on Windows: no registry
// value is set). On the machine store the change set is one transaction;
// on Windows it is written to a journal first, so that a unit of work cut
// short by a kill is finished by the next one (see docs/behaviour.md).
// Calls nest; the outermost decides.
class TVX_REGISTRY_API CallScope {
 public:
  CallScope();
  ~CallScope();  // commits, unless the unit of work was abandoned

  // Makes the unit of work end without committing: when the outermost scope
  // ends, everything written since it began, by scopes nested in it too, is
  // undone, while every read until then sees those writes (in this process:
  // the module, the settings library and the host alike). Called before the
  // first write it makes a run without effects; called after a failure half
  // way it undoes what was written so far. kOk; the error of the scope when
  // it holds no unit of work (then nothing it writes is kept or undone as a
  // whole); or kInvalidParameter outside a scope.
  long Abandon();
  // Abandon, and besides, until the unit of work ends the machine looks
  // empty: no key below the roots and no value, only what the unit of work
  // itself writes. Must come before the unit of work's first read or write;
  // kInvalidParameter when the scope was abandoned already.
  long AbandonOnEmptyMachine();
  // Ends the unit of work now, so that the caller learns whether its writes
  // were kept before it reports the result: kOk when they were, when there
  // is nothing to keep (abandoned, committed already, or no net change), or
  // when the scope is nested (the outermost decides); else the error, and
  // nothing of the change set was kept (or, on Windows, its journal stays
  // for the next unit of work to finish). After a failure every call in the
  // scope fails with that error; after success the calls in it make a new
  // unit of work, which the scope's end commits.
  long Commit();
  // kOk when the unit of work holds the registry; else the error that every
  // call in it meets (the store could not be opened, another process kept
  // it locked past the wait, or work a killed process left could not be
  // finished).
  long Status() const;
  // The net change set of the unit of work so far, in the order it would be
  // applied: what Commit would write. The same on an abandoned unit of work,
  // whose changes are never applied (a dry run). kOk, or the error that kept
  // the registry from comparing.
  long Changes(std::vector<Change>* changes) const;
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// ---- Owners and walks ---------------------------------------------------------

// An open key and the duty to close it: closed when the owner goes out of
// scope or takes another key. Move-only. It may also hold a predefined root,
// which closing leaves open.
struct KeyTraits {
  using Handle = Key;
  static void Close(Key key) { CloseKey(key); }
};
using ScopedKey = ScopedHandle<KeyTraits>;

namespace detail {
using OpenFunction = long (*)(Key, const char16_t*, std::uint32_t, Key*);
template <typename Owner>
long OpenInto(OpenFunction open, Key parent, const char16_t* path, std::uint32_t access, Owner* out) {
  if (out == nullptr) return kInvalidParameter;
  Key opened = nullptr;
  const long status = open(parent, path, access, &opened);
  if (status == kOk) out->reset(opened);
  return status;
}
}  // namespace detail

// OpenKey and CreateKey into an owner: on success *out holds the new key (and
// has closed the one it held); on failure *out is untouched.
[[nodiscard]] inline long OpenKey(Key parent, const char16_t* path, std::uint32_t access, ScopedKey* out) {
  return detail::OpenInto(&OpenKey, parent, path, access, out);
}
[[nodiscard]] inline long CreateKey(Key parent, const char16_t* path, std::uint32_t access, ScopedKey* out) {
  return detail::OpenInto(&CreateKey, parent, path, access, out);
}

// The enumeration functions a walk goes through: those above, or an
// implementation's own underneath them.
using EnumKeyFunction = long (*)(Key, std::uint32_t, char16_t*, std::uint32_t*);
using EnumValueFunction = long (*)(Key, std::uint32_t, char16_t*, std::uint32_t*, std::uint32_t*, void*,
                                   std::uint32_t*);

// The names of an open key's subkeys, in the registry's order:
//   SubkeyIterator subkeys(key);
//   while (subkeys.Next()) Use(subkeys.Name());
//   if (subkeys.Status() != kOk) ...  // the walk stopped on an error
class SubkeyIterator {
 public:
  explicit SubkeyIterator(Key key, EnumKeyFunction enumerate = &EnumKey) : key_(key), enumerate_(enumerate) {}
  SubkeyIterator(const SubkeyIterator&) = delete;
  SubkeyIterator& operator=(const SubkeyIterator&) = delete;

  // Steps to the next subkey: false past the last one or on an error.
  bool Next() {
    if (ended_) return false;
    std::uint32_t chars = kMaxKeyNameChars + 1;
    const long status = enumerate_(key_, index_, name_, &chars);
    if (status != kOk) {
      ended_ = true;
      status_ = status == kNoMoreItems ? kOk : status;
      return false;
    }
    ++index_;
    name_chars_ = chars;
    return true;
  }
  // The current subkey's name, valid until the next step.
  std::u16string_view Name() const { return {name_, name_chars_}; }
  // kOk while walking and after the last subkey; else the error that ended
  // the walk.
  long Status() const { return status_; }

 private:
  Key key_;
  EnumKeyFunction enumerate_;
  std::uint32_t index_ = 0;
  bool ended_ = false;
  long status_ = kOk;
  std::uint32_t name_chars_ = 0;
  char16_t name_[kMaxKeyNameChars + 1] = {};
};

// The values of an open key, in the registry's order, each with its type and
// (unless the walk was asked for names only) its data:
//   ValueIterator values(key);
//   while (values.Next()) Use(values.Name(), values.Type(), values.Data());
//   if (values.Status() != kOk) ...  // the walk stopped on an error
class ValueIterator {
 public:
  enum class Read { kNamesAndData, kNamesOnly };

  explicit ValueIterator(Key key, Read read = Read::kNamesAndData, EnumValueFunction enumerate = &EnumValue)
      : key_(key), enumerate_(enumerate), with_data_(read == Read::kNamesAndData) {}
  ValueIterator(const ValueIterator&) = delete;
  ValueIterator& operator=(const ValueIterator&) = delete;

  // Steps to the next value: false past the last one or on an error.
  bool Next() {
    if (ended_) return false;
    const long status = ReadCurrent();
    if (status != kOk) {
      ended_ = true;
      status_ = status == kNoMoreItems ? kOk : status;
      return false;
    }
    ++index_;
    return true;
  }
  // The current value, valid until the next step. Data() is empty on a walk
  // of names only; Size() is the data's size in bytes on either walk.
  std::u16string_view Name() const { return {name_.data(), name_chars_}; }
  std::uint32_t Type() const { return type_; }
  std::uint32_t Size() const { return size_; }
  const std::vector<unsigned char>& Data() const { return data_; }
  // kOk while walking and after the last value; else the error that ended
  // the walk.
  long Status() const { return status_; }

 private:
  // Names start in a small buffer, which grows to the longest name a value
  // may have when one does not fit.
  static constexpr std::uint32_t kFirstNameChars = 256;
  // The value may grow between asking for its size and reading it (another
  // process writing); it is asked for again then.
  static constexpr int kReadAttempts = 8;

  long ReadCurrent() {
    if (name_.empty()) name_.resize(kFirstNameChars);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      std::uint32_t chars = static_cast<std::uint32_t>(name_.size());
      std::uint32_t type = kTypeNone;
      std::uint32_t size = 0;
      long status = enumerate_(key_, index_, name_.data(), &chars, &type, nullptr, &size);
      if (status == kMoreData && name_.size() < kMaxValueNameChars + 1) {
        name_.resize(kMaxValueNameChars + 1);
        --attempt;
        continue;
      }
      if (status != kOk) return status;
      if (with_data_) {
        data_.resize(size);
        chars = static_cast<std::uint32_t>(name_.size());
        status = enumerate_(key_, index_, name_.data(), &chars, &type, data_.data(), &size);
        if (status == kMoreData) continue;
        if (status != kOk) return status;
        data_.resize(size);
      }
      name_chars_ = chars;
      type_ = type;
      size_ = size;
      return kOk;
    }
    return kMoreData;
  }

  Key key_;
  EnumValueFunction enumerate_;
  bool with_data_;
  std::uint32_t index_ = 0;
  bool ended_ = false;
  long status_ = kOk;
  std::vector<char16_t> name_;
  std::uint32_t name_chars_ = 0;
  std::uint32_t type_ = kTypeNone;
  std::uint32_t size_ = 0;
  std::vector<unsigned char> data_;
};

}  // namespace tvx::reg
