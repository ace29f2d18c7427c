// The registry on Windows: every call maps onto the Win32 registry function
// it is shaped after, and the error codes pass through unchanged, outside a
// unit of work; inside one, calls read through it and write into it, and its
// end applies its net change set (registry_win32_overlay.cpp). The benchmark
// build counts the calls that reach the Win32 registry.
#include <tvx/call_counts.h>
#include <tvx/registry.h>
#include <windows.h>

#include "registry_win32_native.h"
#include "registry_win32_overlay.h"
#include "system_message.h"

namespace tvx::reg {
namespace native {
namespace {

HKEY Native(Key key) { return Handle(key); }
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

}  // namespace

long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  counts::Count(counts::kRegistryOpen);
  if (out == nullptr) return kInvalidParameter;
  HKEY opened = nullptr;
  const LSTATUS status =
      ::RegOpenKeyExW(Native(parent), path == nullptr ? L"" : Wide(path), 0, access, &opened);
  if (status == ERROR_SUCCESS) *out = opened;
  return status;
}

long CreateKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  counts::Count(counts::kRegistryOpen);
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
  counts::Count(counts::kRegistryQuery);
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
  counts::Count(counts::kRegistrySet);
  return ::RegSetValueExW(Native(key), name == nullptr ? nullptr : Wide(name), 0, type,
                          static_cast<const BYTE*>(data), size);
}

long DeleteValue(Key key, const char16_t* name) {
  counts::Count(counts::kRegistryDelete);
  return ::RegDeleteValueW(Native(key), name == nullptr ? nullptr : Wide(name));
}

long EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars) {
  counts::Count(counts::kRegistryEnumerate);
  if (name == nullptr || name_chars == nullptr) return kInvalidParameter;
  DWORD chars = *name_chars;
  const LSTATUS status =
      ::RegEnumKeyExW(Native(key), index, Wide(name), &chars, nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_SUCCESS) *name_chars = chars;
  return status;
}

long EnumValue(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars, std::uint32_t* type,
               void* data, std::uint32_t* size) {
  counts::Count(counts::kRegistryEnumerate);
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
  counts::Count(counts::kRegistryDelete);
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

}  // namespace native

long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  return overlay::OpenKey(parent, path, access, out, false);
}

long CreateKey(Key parent, const char16_t* path, std::uint32_t access, Key* out) {
  return overlay::OpenKey(parent, path, access, out, true);
}

long CloseKey(Key key) { return overlay::CloseKey(key); }

long QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data, std::uint32_t* size) {
  return overlay::QueryValue(key, name, type, data, size);
}

long SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t size) {
  return overlay::SetValue(key, name, type, data, size);
}

long DeleteValue(Key key, const char16_t* name) { return overlay::DeleteValue(key, name); }

long EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars) {
  return overlay::EnumKey(key, index, name, name_chars);
}

long EnumValue(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars, std::uint32_t* type,
               void* data, std::uint32_t* size) {
  return overlay::EnumValue(key, index, name, name_chars, type, data, size);
}

long DeleteKeyTree(Key parent, const char16_t* path) { return overlay::DeleteKeyTree(parent, path); }

bool NameBefore(std::u16string_view a, std::u16string_view b) {
  return overlay::Upper(a) < overlay::Upper(b);
}

void KeepReadsInUnitsOfWork() { overlay::EveryWriterSeen(); }

std::size_t OpenKeyCount() { return overlay::OpenHandleCount(); }

std::string TakeUnitOfWorkNote() { return overlay::TakeNote(); }

CallScope::CallScope() { overlay::ScopeBegins(); }
CallScope::~CallScope() { overlay::ScopeEnds(); }
long CallScope::Status() const { return overlay::Status(); }
long CallScope::Commit() { return overlay::Commit(); }
long CallScope::Abandon() { return overlay::Abandon(false); }
long CallScope::AbandonOnEmptyMachine() { return overlay::Abandon(true); }
long CallScope::Changes(std::vector<Change>* changes) const { return overlay::Changes(changes); }

std::string StatusText(long status) {
  const std::string words = win32::SystemMessage(static_cast<DWORD>(status));
  return words.empty() ? "error " + std::to_string(status) : words;
}

}  // namespace tvx::reg
