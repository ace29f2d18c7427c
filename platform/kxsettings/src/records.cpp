// Settings records. Each listed field of a record lives in one DWORD value of
// its component's key, so that what import writes into the registry is what
// the next getter delivers.
#include <cstring>
#include <span>

#include <kxsettings_layout.h>

#include "kx_internal.h"

namespace {

using kx::Guarded;
namespace reg = tvx::reg;

using kx::Field;

// Fills the listed fields from the key's values; a missing value leaves its
// field as the caller had it (zeroed). False when the key does not open.
bool ReadFields(reg::Key key, std::span<const Field> fields, void* record) {
  if (key == nullptr) return false;
  auto* bytes = static_cast<unsigned char*>(record);
  for (const Field& field : fields) {
    if (const std::optional<std::uint32_t> value = kx::ReadDword(key, field.value_name)) {
      std::memcpy(bytes + field.offset, &*value, sizeof(std::uint32_t));
    }
  }
  return true;
}

bool ReadRecord(const kx::RecordPlace& place, void* record) {
  if (record == nullptr) return false;
  const kx::ScopedKey key = kx::OpenMachineKey(place.key, reg::kKeyRead);
  return ReadFields(key.get(), place.fields, record);
}

bool WriteFields(reg::Key key, std::span<const Field> fields, const void* record) {
  if (key == nullptr) return false;
  const auto* bytes = static_cast<const unsigned char*>(record);
  bool all_written = true;
  for (const Field& field : fields) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes + field.offset, sizeof(value));
    all_written = kx::WriteDword(key, field.value_name, value) && all_written;
  }
  return all_written;
}

// Writes every listed field, creating the key when it is missing. One unit of
// work, so that another process never sees half a record.
bool WriteRecord(const kx::RecordPlace& place, const void* record) {
  if (record == nullptr) return false;
  const reg::CallScope scope;
  const kx::ScopedKey key = kx::CreateMachineKey(place.key);
  return WriteFields(key.get(), place.fields, record);
}

}  // namespace

extern "C" {

// The variant argument selects between two views of the same settings in the
// client; this library keeps one, so both variants read the same values.

KX_API kx_bool cfg_get_av_info(av_info* record, int32_t /*variant*/) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return ReadRecord(kx::kAvInfoRecord, record); });
}

KX_API kx_bool cfg_get_av_info_advanced(av_info_advanced* record, int32_t /*variant*/) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return ReadRecord(kx::kAvInfoAdvancedRecord, record); });
}

KX_API kx_bool cfg_set_av_info_advanced(const av_info_advanced* record) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return WriteRecord(kx::kAvInfoAdvancedRecord, record); });
}

KX_API kx_bool cfg_get_fmon_info(fmon_info* record, int32_t /*variant*/) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return ReadRecord(kx::kFmonInfoRecord, record); });
}

KX_API kx_bool cfg_get_fmon_info_advanced(fmon_info_advanced* record, int32_t /*variant*/) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return ReadRecord(kx::kFmonInfoAdvancedRecord, record); });
}

KX_API kx_bool cfg_set_fmon_info_advanced(const fmon_info_advanced* record) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return WriteRecord(kx::kFmonInfoAdvancedRecord, record); });
}

KX_API kx_bool cfg_get_general_info(general_info* record) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return ReadRecord(kx::kGeneralInfoRecord, record); });
}

KX_API kx_bool cfg_set_general_info(const general_info* record) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return WriteRecord(kx::kGeneralInfoRecord, record); });
}

KX_API kx_bool cfg_get_sandbox_settings(sandbox_settings* record, int32_t /*variant*/) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return ReadRecord(kx::kSandboxRecord, record); });
}

KX_API kx_bool cfg_set_sandbox_settings(const sandbox_settings* record) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return WriteRecord(kx::kSandboxRecord, record); });
}

// This library attaches no storage to a sandbox record; the call stays so
// that callers release records the way the client's library requires.
KX_API void cfg_free_sandbox_settings(sandbox_settings* /*record*/) {}

KX_API kx_bool cfg_get_regmon_info(uint32_t* value) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (value == nullptr) return 0;
    const kx::ScopedKey key = kx::OpenMachineKey(kx::kRegmonKey, reg::kKeyRead);
    if (!key) return 0;
    *value = kx::ReadDword(key.get(), kx::kRegmonPopupValue).value_or(0);
    return 1;
  });
}

KX_API kx_bool cfg_set_regmon_info(uint32_t value) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    const kx::ScopedKey key = kx::CreateMachineKey(kx::kRegmonKey);
    return key && kx::WriteDword(key.get(), kx::kRegmonPopupValue, value);
  });
}

KX_API kx_bool cfg_get_exchange_server_settings(exchange_server_settings* record) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return ReadRecord(kx::kExchangeRecord, record); });
}

// The key exists only where the mail-server component is installed; without
// it there is nothing to configure, so the key is never created here.
KX_API kx_bool cfg_set_exchange_server_settings(const exchange_server_settings* record) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (record == nullptr) return 0;
    const reg::CallScope scope;
    const kx::ScopedKey key = kx::OpenMachineKey(kx::kExchangeRecord.key, reg::kKeyRead | reg::kKeyWrite);
    return WriteFields(key.get(), kx::kExchangeRecord.fields, record);
  });
}

KX_API kx_bool cfg_get_update_settings(update_settings* record) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (record == nullptr) return 0;
    const kx::ScopedKey key = kx::OpenMachineKey(kx::kUpdateRecord.key, reg::kKeyRead);
    if (!ReadFields(key.get(), kx::kUpdateRecord.fields, record)) return 0;
    if (const std::optional<std::u16string> server = kx::ReadString(key.get(), kx::kUpdateServerValue)) {
      constexpr std::size_t kCapacity = sizeof(record->server) / sizeof(record->server[0]);
      const std::size_t length = server->size() < kCapacity ? server->size() : kCapacity - 1;
      std::memcpy(record->server, server->data(), length * sizeof(char16_t));
      record->server[length] = 0;
    }
    return 1;
  });
}

KX_API int32_t cfg_moderate_av_wf_configuration(void) {
  return Guarded<int32_t>(0, []() -> int32_t {
    const kx::ScopedKey key = kx::OpenMachineKey(kx::kEmulationKey, reg::kKeyRead);
    if (!key) return 0;
    return static_cast<int32_t>(kx::ReadDword(key.get(), u"moderate_av_wf_result").value_or(0));
  });
}

}  // extern "C"
