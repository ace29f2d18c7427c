// Scan lists: multi-strings kept whole in one REG_MULTI_SZ value of the
// scanner's key, read and written in one piece whatever their length.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kx_internal.h"

namespace {

using kx::Guarded;
namespace reg = tvx::reg;

const char16_t* ScannerKey(int32_t scanner) {
  if (scanner < 0 || static_cast<std::size_t>(scanner) >= std::size(kx::kScannerKeys)) return nullptr;
  return kx::kScannerKeys[scanner];
}

const char16_t* ListValueName(int32_t kind) {
  if (kind < 0 || static_cast<std::size_t>(kind) >= std::size(kx::kScanListValues)) return nullptr;
  return kx::kScanListValues[kind];
}

// Rebuilds stored REG_MULTI_SZ data as a well-formed multi-string: entries
// each ended by a NUL and one more NUL after the last. Empty entries (which a
// multi-string cannot hold) and missing terminators in the stored data are
// dropped or added.
char16_t* ToMultiString(const std::vector<std::uint8_t>& data) {
  const std::size_t units = data.size() / 2;
  // At most every unit plus one terminator per entry and the final NUL.
  auto* list = static_cast<char16_t*>(std::malloc((units + 2) * sizeof(char16_t)));
  if (list == nullptr) return nullptr;
  std::size_t out = 0;
  bool in_entry = false;
  for (std::size_t i = 0; i < units; ++i) {
    const auto unit = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    if (unit == 0) {
      if (in_entry) list[out++] = 0;
      in_entry = false;
    } else {
      list[out++] = unit;
      in_entry = true;
    }
  }
  if (in_entry) list[out++] = 0;
  list[out] = 0;
  return list;
}

// The units of a multi-string up to and including its final NUL.
std::size_t MultiStringUnits(const char16_t* list) {
  std::size_t i = 0;
  while (list[i] != 0) {
    while (list[i] != 0) ++i;
    ++i;
  }
  return i + 1;
}

}  // namespace

extern "C" {

KX_API kx_bool cfg_get_av_scan_list(int32_t scanner, int32_t kind, int32_t /*reserved*/, kx_char** list,
                                    uint32_t* flag) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    const char16_t* key_path = ScannerKey(scanner);
    const char16_t* value_name = ListValueName(kind);
    if (key_path == nullptr || value_name == nullptr || list == nullptr) return 0;

    // A list that was never stored is an empty list.
    const kx::ScopedKey key = kx::OpenMachineKey(key_path, reg::kKeyRead);
    std::vector<std::uint8_t> data;
    std::uint32_t type = 0;
    if (key && kx::ReadValue(key.get(), value_name, &type, &data) == reg::kOk && type != reg::kTypeMultiSz) {
      data.clear();
    }
    char16_t* copy = ToMultiString(data);
    if (copy == nullptr) return 0;
    std::uint32_t flag_value = 0;
    if (kind == kx::kScannedExtensionsKind && key)
      flag_value = kx::ReadDword(key.get(), kx::kIncludeNoExtensionValue).value_or(0);
    *list = kx::KxText(copy);
    if (flag != nullptr) *flag = flag_value;
    return 1;
  });
}

KX_API kx_bool cfg_set_av_scan_list(int32_t scanner, int32_t kind, const kx_char* list, uint32_t flag) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    const char16_t* key_path = ScannerKey(scanner);
    const char16_t* value_name = ListValueName(kind);
    if (key_path == nullptr || value_name == nullptr || list == nullptr) return 0;
    const std::size_t units = MultiStringUnits(kx::U16(list));
    const std::size_t bytes = units * sizeof(char16_t);
    if (bytes > 0xFFFFFFFFu) return 0;

    const reg::CallScope scope;
    const kx::ScopedKey key = kx::CreateMachineKey(key_path);
    if (!key) return 0;
    const std::vector<std::uint8_t> data = kx::ToLittleEndianBytes(std::u16string_view(kx::U16(list), units));
    if (reg::SetValue(key.get(), value_name, reg::kTypeMultiSz, data.data(),
                      static_cast<std::uint32_t>(data.size())) != reg::kOk) {
      return 0;
    }
    if (kind == kx::kScannedExtensionsKind && !kx::WriteDword(key.get(), kx::kIncludeNoExtensionValue, flag))
      return 0;
    return 1;
  });
}

}  // extern "C"
