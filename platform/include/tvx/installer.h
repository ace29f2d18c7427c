// The Windows Installer queries the module makes about the client's own
// installation, shaped one to one like the Win32 functions they stand for:
//
//   EnumRelatedProducts   MsiEnumRelatedProductsW
//   GetProductInfo        MsiGetProductInfoW
//
// Results are Win32 error codes (kOk on success). Out-parameters are left
// untouched on failure unless said otherwise.
#pragma once

#include <cstdint>

namespace tvx::msi {

// Win32 error codes used here.
enum : std::uint32_t {
  kOk = 0,
  kInvalidParameter = 87,
  kMoreData = 234,
  kNoMoreItems = 259,
  kUnknownProduct = 1605,
  kUnknownProperty = 1608,
  kBadConfiguration = 1610,
};

// A product or upgrade code in its registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// with its terminator.
inline constexpr std::uint32_t kGuidChars = 39;

// The property that holds a product's version text ("4.3.2.1000").
inline constexpr char16_t kVersionStringProperty[] = u"VersionString";

// The installed product at index (0, 1, ...) among those sharing
// upgrade_code. reserved must be 0. product_code receives the product's code
// (kGuidChars characters). kNoMoreItems past the last one, kInvalidParameter
// for a code that is not a GUID in braces.
std::uint32_t EnumRelatedProducts(const char16_t* upgrade_code, std::uint32_t reserved, std::uint32_t index,
                                  char16_t* product_code);

// Property of an installed product as text. *value_chars is the capacity of
// value in characters, terminator included, on entry, and the text's length
// without terminator on return. kMoreData when it does not fit (*value_chars
// then holds the length needed, and value an empty text when there is room
// for one). value may be null to ask for the length only (the result is then
// kOk). kUnknownProduct for a product that is not installed,
// kUnknownProperty for a property it does not have.
std::uint32_t GetProductInfo(const char16_t* product_code, const char16_t* property, char16_t* value,
                             std::uint32_t* value_chars);

}  // namespace tvx::msi
