// The registry on Windows: every call maps one to one onto the Win32 registry
// function it is shaped after, and the error codes pass through unchanged.
#include <tvx/registry.h>
#include <windows.h>

namespace tvx::reg {
namespace {

HKEY Native(Key key) { return static_cast<HKEY>(key); }
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

bool IsRoot(Key key) { return key == LocalMachine() || key == CurrentUser(); }

}  // namespace

long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  if (out == nullptr) return kInvalidParameter;
  HKEY opened = nullptr;
  const LSTATUS status =
      ::RegOpenKeyExW(Native(parent), path == nullptr ? L"" : Wide(path), 0, access, &opened);
  if (status == ERROR_SUCCESS) *out = opened;
  return status;
}

long CreateKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  if (out == nullptr) return kInvalidParameter;
  HKEY created = nullptr;
  const LSTATUS status = ::RegCreateKeyExW(Native(parent), path == nullptr ? L"" : Wide(path), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, access, nullptr, &created, nullptr);
  if (status == ERROR_SUCCESS) *out = created;
  return status;
}

long CloseKey(Key key) {
  // The predefined roots are not handles of this process and stay open.
  if (key == nullptr) return kInvalidHandle;
  if (IsRoot(key)) return kOk;
  return ::RegCloseKey(Native(key));
}

long QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data, std::uint32_t* size) {
  DWORD value_type = REG_NONE;
  DWORD value_size = size == nullptr ? 0 : *size;
  const LSTATUS status =
      ::RegQueryValueExW(Native(key), name == nullptr ? nullptr : Wide(name), nullptr, &value_type,
                         static_cast<BYTE*>(data), size == nullptr ? nullptr : &value_size);
  if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    if (size != nullptr) *size = value_size;
    if (status == ERROR_SUCCESS && type != nullptr) *type = value_type;
  }
  return status;
}

long SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t size) {
  return ::RegSetValueExW(Native(key), name == nullptr ? nullptr : Wide(name), 0, type,
                          static_cast<const BYTE*>(data), size);
}

long DeleteValue(Key key, const char16_t* name) {
  return ::RegDeleteValueW(Native(key), name == nullptr ? nullptr : Wide(name));
}

long EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars) {
  if (name == nullptr || name_chars == nullptr) return kInvalidParameter;
  DWORD chars = *name_chars;
  const LSTATUS status =
      ::RegEnumKeyExW(Native(key), index, Wide(name), &chars, nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_SUCCESS) *name_chars = chars;
  return status;
}

long EnumValue(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars, std::uint32_t* type,
               void* data, std::uint32_t* size) {
  if (name == nullptr || name_chars == nullptr) return kInvalidParameter;
  DWORD chars = *name_chars;
  DWORD value_type = REG_NONE;
  DWORD value_size = size == nullptr ? 0 : *size;
  const LSTATUS status = ::RegEnumValueW(Native(key), index, Wide(name), &chars, nullptr, &value_type,
                                         static_cast<BYTE*>(data), size == nullptr ? nullptr : &value_size);
  if (status == ERROR_SUCCESS) {
    *name_chars = chars;
    if (type != nullptr) *type = value_type;
  }
  if ((status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && size != nullptr) *size = value_size;
  return status;
}

long DeleteKeyTree(Key parent, const char16_t* path) {
  // An empty path names the parent itself, which is deleted unless it is a root.
  const bool itself = path == nullptr || *path == u'\0';
  if (itself && IsRoot(parent)) return kAccessDenied;
  // RegDeleteTreeW removes a named subkey together with everything below it;
  // given no name it only empties the key, which is then deleted itself.
  if (!itself) return ::RegDeleteTreeW(Native(parent), Wide(path));
  const LSTATUS emptied = ::RegDeleteTreeW(Native(parent), nullptr);
  if (emptied != ERROR_SUCCESS) return emptied;
  return ::RegDeleteKeyW(Native(parent), L"");
}

// The Windows registry commits every change at once; an exported call is no
// transaction there.
CallScope::CallScope() = default;
CallScope::~CallScope() = default;
// The registry is always there to be called.
long CallScope::Status() const { return kOk; }

}  // namespace tvx::reg
