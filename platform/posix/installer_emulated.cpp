// Windows Installer queries on builds without Windows. The simulated machine
// describes the installed products under HKEY_LOCAL_MACHINE
// SOFTWARE\Trevaux\Emulation\Installer:
//
//   Installer\<upgrade code>   string value "VersionString": one product related
//                              to that upgrade code is installed, with that
//                              version. Without the value nothing is installed.
//
// The simulated product has no code of its own: it is known by its upgrade
// code, which EnumRelatedProducts hands out as the product code and
// GetProductInfo takes back.
#include <tvx/call_counts.h>
#include <tvx/installer.h>
#include <tvx/registry.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::msi {
namespace {

constexpr char16_t kInstallerKey[] = u"SOFTWARE\\Trevaux\\Emulation\\Installer\\";
constexpr std::size_t kGuidLength = kGuidChars - 1;

bool IsHexDigit(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f') || (unit >= u'A' && unit <= u'F');
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", as the installer insists.
bool IsGuidText(const char16_t* text) {
  if (text == nullptr) return false;
  for (std::size_t i = 0; i < kGuidLength; ++i) {
    const char16_t unit = text[i];
    if (unit == u'\0') return false;
    if (i == 0) {
      if (unit != u'{') return false;
    } else if (i == kGuidLength - 1) {
      if (unit != u'}') return false;
    } else if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (unit != u'-') return false;
    } else if (!IsHexDigit(unit)) {
      return false;
    }
  }
  return text[kGuidLength] == u'\0';
}

// The version text of the product known by code, or nothing when it is not
// installed.
std::optional<std::u16string> InstalledVersion(const char16_t* code) {
  const std::u16string path = std::u16string(kInstallerKey) + code;
  reg::ScopedKey key;
  if (reg::OpenKey(reg::LocalMachine(), path.c_str(), reg::kKeyRead, &key) != reg::kOk) return std::nullopt;
  std::optional<std::u16string> version;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  if (reg::QueryValue(key.get(), kVersionStringProperty, &type, nullptr, &size) == reg::kOk &&
      (type == reg::kTypeSz || type == reg::kTypeExpandSz)) {
    std::vector<std::uint8_t> data(size);
    if (reg::QueryValue(key.get(), kVersionStringProperty, &type, data.data(), &size) == reg::kOk) {
      std::u16string text;
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit == u'\0') break;
        text.push_back(unit);
      }
      version = std::move(text);
    }
  }
  return version;
}

}  // namespace

std::uint32_t EnumRelatedProducts(const char16_t* upgrade_code, std::uint32_t reserved, std::uint32_t index,
                                  char16_t* product_code) {
  counts::Count(counts::kInstaller);
  if (!IsGuidText(upgrade_code) || reserved != 0 || product_code == nullptr) return kInvalidParameter;
  if (index != 0 || !InstalledVersion(upgrade_code)) return kNoMoreItems;
  std::memcpy(product_code, upgrade_code, kGuidChars * sizeof(char16_t));
  return kOk;
}

std::uint32_t GetProductInfo(const char16_t* product_code, const char16_t* property, char16_t* value,
                             std::uint32_t* value_chars) {
  counts::Count(counts::kInstaller);
  if (!IsGuidText(product_code) || property == nullptr || (value != nullptr && value_chars == nullptr)) {
    return kInvalidParameter;
  }
  const std::optional<std::u16string> version = InstalledVersion(product_code);
  if (!version) return kUnknownProduct;
  if (std::u16string_view(property) != kVersionStringProperty) return kUnknownProperty;
  if (value_chars == nullptr) return kOk;
  const auto length = static_cast<std::uint32_t>(version->size());
  if (value == nullptr) {
    *value_chars = length;
    return kOk;
  }
  if (*value_chars <= length) {
    if (*value_chars > 0) value[0] = u'\0';
    *value_chars = length;
    return kMoreData;
  }
  std::memcpy(value, version->c_str(), (length + 1) * sizeof(char16_t));
  *value_chars = length;
  return kOk;
}

}  // namespace tvx::msi
