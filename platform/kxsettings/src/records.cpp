// Settings records. Each listed field of a record lives in one DWORD value of
// its component's key, so that what import writes into the registry is what
// the next getter delivers.
#include <cstring>
#include <span>

#include "kx_internal.h"

namespace {

using kx::Guarded;
namespace reg = tvx::reg;

struct Field {
  const char16_t* value_name;
  std::size_t offset;
};

constexpr Field kAvInfoFields[] = {
    {u"scanaction", offsetof(av_info, on_virus_found)},
    {u"scanselection", offsetof(av_info, scan_selection)},
    {u"shell", offsetof(av_info, shell_integration)},
    {u"removable_scan_option", offsetof(av_info, scan_on_insertion)},
    {u"pause_background_scan", offsetof(av_info, pause_on_battery)},
    {u"allow_admin_to_stop", offsetof(av_info, allow_admin_to_stop)},
    {u"skip_trusted_source_file", offsetof(av_info, skip_trusted_source_file)},
};

constexpr Field kAvInfoAdvancedFields[] = {
    {u"ScanCompressedFile", offsetof(av_info_advanced, scan_compressed)},
    {u"CompressedFileSizeLimit", offsetof(av_info_advanced, compressed_size_limit)},
    {u"GraywareMask", offsetof(av_info_advanced, grayware_mask)},
    {u"HeuristicScanLevel", offsetof(av_info_advanced, heuristic_level)},
    {u"HeuristicScanningAction", offsetof(av_info_advanced, heuristic_action)},
    {u"UseExtremeDB", offsetof(av_info_advanced, use_extreme_db)},
};

// The real-time record adds its scan moments to the fields it shares with the
// on-demand record.
constexpr Field kFmonInfoAdvancedFields[] = {
    {u"ScanCompressedFile", offsetof(fmon_info_advanced, scan_compressed)},
    {u"CompressedFileSizeLimit", offsetof(fmon_info_advanced, compressed_size_limit)},
    {u"GraywareMask", offsetof(fmon_info_advanced, grayware_mask)},
    {u"HeuristicScanLevel", offsetof(fmon_info_advanced, heuristic_level)},
    {u"HeuristicScanningAction", offsetof(fmon_info_advanced, heuristic_action)},
    {u"UseExtremeDB", offsetof(fmon_info_advanced, use_extreme_db)},
    {u"scan_options", offsetof(fmon_info_advanced, scan_options)},
};

constexpr Field kFmonInfoFields[] = {
    {u"OnVirusAction", offsetof(fmon_info, on_virus_found)},
    {u"OnCBBSVirusAction", offsetof(fmon_info, cloud_on_virus_found)},
    {u"scanselection", offsetof(fmon_info, scan_selection)},
    {u"ShowPopup", offsetof(fmon_info, show_popup)},
    {u"SkipSessionZero", offsetof(fmon_info, skip_session_zero)},
    {u"skip_trusted_source_file", offsetof(fmon_info, skip_trusted_source_file)},
    {u"amsi_enabled", offsetof(fmon_info, amsi_enabled)},
};

constexpr Field kGeneralInfoFields[] = {
    {u"enabled", offsetof(general_info, av_enabled)},
    {u"lastscantime", offsetof(general_info, last_scan_time)},
};

constexpr Field kSandboxFields[] = {
    {u"use_sandbox_signatures", offsetof(sandbox_settings, use_sandbox_signatures)},
};

constexpr Field kExchangeFields[] = {
    {u"integrate", offsetof(exchange_server_settings, integrate)},
    {u"action", offsetof(exchange_server_settings, action)},
};

constexpr Field kUpdateFields[] = {
    {u"use_custom_server", offsetof(update_settings, use_custom_server)},
    {u"port", offsetof(update_settings, port)},
};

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

bool ReadRecord(const char16_t* key_path, std::span<const Field> fields, void* record) {
  if (record == nullptr) return false;
  const kx::ScopedKey key = kx::OpenMachineKey(key_path, reg::kKeyRead);
  return ReadFields(key.get(), fields, record);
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
bool WriteRecord(const char16_t* key_path, std::span<const Field> fields, const void* record) {
  if (record == nullptr) return false;
  const reg::CallScope scope;
  const kx::ScopedKey key = kx::CreateMachineKey(key_path);
  return WriteFields(key.get(), fields, record);
}

}  // namespace

extern "C" {

// The variant argument selects between two views of the same settings in the
// client; this library keeps one, so both variants read the same values.

KX_API kx_bool cfg_get_av_info(av_info* record, int32_t /*variant*/) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return ReadRecord(kx::kAvKey, kAvInfoFields, record); });
}

KX_API kx_bool cfg_get_av_info_advanced(av_info_advanced* record, int32_t /*variant*/) {
  return Guarded<kx_bool>(0,
                          [&]() -> kx_bool { return ReadRecord(kx::kAvKey, kAvInfoAdvancedFields, record); });
}

KX_API kx_bool cfg_set_av_info_advanced(const av_info_advanced* record) {
  return Guarded<kx_bool>(
      0, [&]() -> kx_bool { return WriteRecord(kx::kAvKey, kAvInfoAdvancedFields, record); });
}

KX_API kx_bool cfg_get_fmon_info(fmon_info* record, int32_t /*variant*/) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return ReadRecord(kx::kFmonKey, kFmonInfoFields, record); });
}

KX_API kx_bool cfg_get_fmon_info_advanced(fmon_info_advanced* record, int32_t /*variant*/) {
  return Guarded<kx_bool>(
      0, [&]() -> kx_bool { return ReadRecord(kx::kFmonKey, kFmonInfoAdvancedFields, record); });
}

KX_API kx_bool cfg_set_fmon_info_advanced(const fmon_info_advanced* record) {
  return Guarded<kx_bool>(
      0, [&]() -> kx_bool { return WriteRecord(kx::kFmonKey, kFmonInfoAdvancedFields, record); });
}

KX_API kx_bool cfg_get_general_info(general_info* record) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool { return ReadRecord(kx::kAvKey, kGeneralInfoFields, record); });
}

KX_API kx_bool cfg_set_general_info(const general_info* record) {
  return Guarded<kx_bool>(0,
                          [&]() -> kx_bool { return WriteRecord(kx::kAvKey, kGeneralInfoFields, record); });
}

KX_API kx_bool cfg_get_sandbox_settings(sandbox_settings* record, int32_t /*variant*/) {
  return Guarded<kx_bool>(0,
                          [&]() -> kx_bool { return ReadRecord(kx::kSandboxKey, kSandboxFields, record); });
}

KX_API kx_bool cfg_set_sandbox_settings(const sandbox_settings* record) {
  return Guarded<kx_bool>(0,
                          [&]() -> kx_bool { return WriteRecord(kx::kSandboxKey, kSandboxFields, record); });
}

// This library attaches no storage to a sandbox record; the call stays so
// that callers release records the way the client's library requires.
KX_API void cfg_free_sandbox_settings(sandbox_settings* /*record*/) {}

KX_API kx_bool cfg_get_regmon_info(uint32_t* value) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (value == nullptr) return 0;
    const kx::ScopedKey key = kx::OpenMachineKey(kx::kRegmonKey, reg::kKeyRead);
    if (!key) return 0;
    *value = kx::ReadDword(key.get(), u"show_popup").value_or(0);
    return 1;
  });
}

KX_API kx_bool cfg_set_regmon_info(uint32_t value) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    const kx::ScopedKey key = kx::CreateMachineKey(kx::kRegmonKey);
    return key && kx::WriteDword(key.get(), u"show_popup", value);
  });
}

KX_API kx_bool cfg_get_exchange_server_settings(exchange_server_settings* record) {
  return Guarded<kx_bool>(0,
                          [&]() -> kx_bool { return ReadRecord(kx::kExchangeKey, kExchangeFields, record); });
}

// The key exists only where the mail-server component is installed; without
// it there is nothing to configure, so the key is never created here.
KX_API kx_bool cfg_set_exchange_server_settings(const exchange_server_settings* record) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (record == nullptr) return 0;
    const reg::CallScope scope;
    const kx::ScopedKey key = kx::OpenMachineKey(kx::kExchangeKey, reg::kKeyRead | reg::kKeyWrite);
    return WriteFields(key.get(), kExchangeFields, record);
  });
}

KX_API kx_bool cfg_get_update_settings(update_settings* record) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (record == nullptr) return 0;
    const kx::ScopedKey key = kx::OpenMachineKey(kx::kUpdateKey, reg::kKeyRead);
    if (!ReadFields(key.get(), kUpdateFields, record)) return 0;
    if (const std::optional<std::u16string> server = kx::ReadString(key.get(), u"server")) {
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
