// What every implementation of the registry interface does alike: how a
// path splits into key names, and how data and names are handed out, as the
// Win32 registry functions do.
#pragma once

#include <tvx/registry.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tvx::reg::rules {

// The access rights (Win32 values) that decide which calls a handle may make.
inline constexpr std::uint32_t kQueryValue = 0x0001;
inline constexpr std::uint32_t kSetValueRight = 0x0002;
inline constexpr std::uint32_t kCreateSubKey = 0x0004;
inline constexpr std::uint32_t kEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kAllAccess = 0xF003F;

// Components are separated by one backslash; one trailing backslash is
// ignored; an empty path (or null) names the key itself. A leading
// backslash, an empty component or one longer than a key name may be is
// kInvalidParameter.
inline long SplitPath(const char16_t* path, std::vector<std::u16string_view>* parts) {
  std::u16string_view rest = path == nullptr ? std::u16string_view() : std::u16string_view(path);
  if (!rest.empty() && rest.front() == u'\\') return kInvalidParameter;
  if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
  if (rest.empty()) return kOk;
  while (true) {
    const std::size_t split = rest.find(u'\\');
    const std::u16string_view part = rest.substr(0, split);
    if (part.empty() || part.size() > kMaxKeyNameChars) return kInvalidParameter;
    parts->push_back(part);
    if (split == std::u16string_view::npos) return kOk;
    rest.remove_prefix(split + 1);
  }
}

// Hands out data as RegQueryValueExW does: the size alone when data is
// null, kMoreData with the size needed when the buffer is too small.
inline long DeliverData(const void* bytes, std::uint32_t length, void* data, std::uint32_t* size) {
  if (data != nullptr) {
    if (size == nullptr) return kInvalidParameter;
    if (*size < length) {
      *size = length;
      return kMoreData;
    }
    if (length > 0) std::memcpy(data, bytes, length);
  }
  if (size != nullptr) *size = length;
  return kOk;
}

// Hands out a name with its terminator; *name_chars is the capacity on entry
// and the length on return.
inline long DeliverName(std::u16string_view text, char16_t* name, std::uint32_t* name_chars) {
  if (name == nullptr || name_chars == nullptr) return kInvalidParameter;
  if (text.size() + 1 > *name_chars) return kMoreData;
  std::memcpy(name, text.data(), text.size() * sizeof(char16_t));
  name[text.size()] = u'\0';
  *name_chars = static_cast<std::uint32_t>(text.size());
  return kOk;
}

}  // namespace tvx::reg::rules
