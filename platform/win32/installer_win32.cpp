// Windows Installer queries, passed straight to the installer.

// windows.h comes first: the other Windows headers build on it.
#include <windows.h>

#include <msi.h>
#include <tvx/call_counts.h>
#include <tvx/installer.h>

namespace tvx::msi {
namespace {

// The cast works because wchar_t is 16 bits on Windows, the same width as char16_t; no text is
// copied.
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

// No buffer size is passed, so product_code must have room for 39 characters: a 38-character
// product code and its terminator.
std::uint32_t EnumRelatedProducts(const char16_t* upgrade_code, std::uint32_t reserved, std::uint32_t index,
                                  char16_t* product_code) {
  counts::Count(counts::kInstaller);
  if (upgrade_code == nullptr || product_code == nullptr) return kInvalidParameter;
  return ::MsiEnumRelatedProductsW(Wide(upgrade_code), reserved, index,
                                   reinterpret_cast<wchar_t*>(product_code));
}

std::uint32_t GetProductInfo(const char16_t* product_code, const char16_t* property, char16_t* value,
                             std::uint32_t* value_chars) {
  counts::Count(counts::kInstaller);
  // A null value is allowed, with a count to ask for the length or without one to ask only for the
  // status.
  if (product_code == nullptr || property == nullptr || (value != nullptr && value_chars == nullptr)) {
    return kInvalidParameter;
  }
  DWORD chars = value_chars == nullptr ? 0 : *value_chars;
  const UINT status =
      ::MsiGetProductInfoW(Wide(product_code), Wide(property), reinterpret_cast<wchar_t*>(value),
                           value_chars == nullptr ? nullptr : &chars);
  // The length excludes the terminator: a 10-character value offered 5 characters gives
  // ERROR_MORE_DATA and 10, so the retry needs 11. Other failures leave the caller's count
  // untouched.
  if ((status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && value_chars != nullptr) *value_chars = chars;
  return status;
}

}  // namespace tvx::msi
