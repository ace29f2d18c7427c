// The Win32 registry functions behind the registry interface, one to one,
// with the interface's conventions (out-parameters untouched on failure).
// The overlay reads the machine through them.
#pragma once

#include <tvx/registry.h>
#include <windows.h>

namespace tvx::reg::native {

inline HKEY Handle(Key key) { return static_cast<HKEY>(key); }
inline bool IsRoot(Key key) { return key == LocalMachine() || key == CurrentUser(); }

long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out);
long CreateKey(Key parent, const char16_t* path, std::uint32_t access, Key* out);
long CloseKey(Key key);
long QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data, std::uint32_t* size);
long SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t size);
long DeleteValue(Key key, const char16_t* name);
long EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars);
long EnumValue(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars, std::uint32_t* type,
               void* data, std::uint32_t* size);
long DeleteKeyTree(Key parent, const char16_t* path);

// A key of the system's registry, closed with RegCloseKey by its owner.
struct SystemKeyTraits {
  using Handle = Key;
  static void Close(Key key) { CloseKey(key); }
};
using OwnedKey = ScopedHandle<SystemKeyTraits>;

// OpenKey into an owner: on success *out holds the new key; on failure *out
// is untouched.
inline long OpenKey(Key parent, const char16_t* path, std::uint32_t access, OwnedKey* out) {
  return detail::OpenInto(&OpenKey, parent, path, access, out);
}

}  // namespace tvx::reg::native
