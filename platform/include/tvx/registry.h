// The platform's registry, as narrow as the module and the settings library
// need it. The shape follows the Win32 registry functions so that the Windows
// build maps each call one to one; the other builds keep the registry in the
// machine store (a SQLite file).
//
// Every function returns a Win32 error code (kOk on success). Out-parameters
// are left untouched on failure.
#pragma once

#include <cstdint>
#include <string_view>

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
TVX_REGISTRY_API long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out);
// RegCreateKeyExW (non-volatile): opens or creates path with every missing key on it.
TVX_REGISTRY_API long CreateKey(Key parent, const char16_t* path, std::uint32_t access, Key* out);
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

// One exported call of the module is one unit of work on the registry. On the
// machine store it is one transaction: another process sees all of its
// changes or none. Calls nest; the outermost decides. On Windows each write
// reaches the registry as it is made, unless the unit of work was abandoned
// before its first write (then its writes are held back in memory).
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
  // it holds no transaction (then nothing it writes is kept or undone as a
  // whole); kInvalidParameter outside a scope; or kNotSupported on Windows
  // once the unit of work has written, since those writes have already
  // reached the registry.
  long Abandon();
  // Abandon, and besides, until the unit of work ends the machine looks
  // empty: no key below the roots and no value, only what the unit of work
  // itself writes. Must come before the unit of work's first read or write;
  // kInvalidParameter when the scope was abandoned already.
  long AbandonOnEmptyMachine();
  // kOk when the unit of work holds the registry; else the error that every
  // call in it meets (the store could not be opened, or another process kept
  // it locked past the wait).
  long Status() const;
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

}  // namespace tvx::reg
