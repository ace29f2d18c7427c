// Where the settings library keeps what it stores: the client's keys, the
// DWORD value of each record field and the value of each scan list. The
// library reads and writes by these tables; tools that show what changed in
// the registry name the values by them. C++ only.
#ifndef KXSETTINGS_LAYOUT_H
#define KXSETTINGS_LAYOUT_H

#include <kxsettings.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace kx {

// Keys of the client below HKEY_LOCAL_MACHINE.
inline constexpr const char16_t* kAvKey = u"software\\Vellmar\\Sentrova\\KX_AV";
inline constexpr const char16_t* kFmonKey = u"software\\Vellmar\\Sentrova\\KX_FMON";
inline constexpr const char16_t* kSandboxKey = u"software\\Vellmar\\Sentrova\\KX_SANDBOX";
inline constexpr const char16_t* kRegmonKey = u"software\\Vellmar\\Sentrova\\KX_REGMON";
inline constexpr const char16_t* kExchangeKey = u"software\\Vellmar\\Sentrova\\KX_EXCHANGE";
inline constexpr const char16_t* kUpdateKey = u"software\\Vellmar\\Sentrova\\KX_UPDATE";
inline constexpr const char16_t* kSchedulerKey = u"software\\Vellmar\\Sentrova\\KX_Scheduler";

// The library's key for protecting values at rest; its value is a secret.
inline constexpr const char16_t* kMachineKeyKey = u"SOFTWARE\\Trevaux\\MachineKey";

// How the REG_BINARY data of a string protected at rest begins: sealed with
// the machine key (the stand-in builds) or with DPAPI (Windows).
inline constexpr std::array<std::uint8_t, 8> kSealedMagic = {'T', 'V', 'X', 'P', 'R', 'O', 'T', 1};
inline constexpr std::array<std::uint8_t, 8> kDpapiMagic = {'T', 'V', 'X', 'D', 'P', 'A', 'P', 1};

// One field of a record, kept in the DWORD value value_name; member names
// the field as the record's declaration does.
struct Field {
  const char16_t* value_name;
  std::size_t offset;
  const char* member;
};

#define KX_LAYOUT_FIELD(value_name, record, member) \
  { value_name, offsetof(record, member), #member }

inline constexpr Field kAvInfoFields[] = {
    KX_LAYOUT_FIELD(u"scanaction", av_info, on_virus_found),
    KX_LAYOUT_FIELD(u"scanselection", av_info, scan_selection),
    KX_LAYOUT_FIELD(u"shell", av_info, shell_integration),
    KX_LAYOUT_FIELD(u"removable_scan_option", av_info, scan_on_insertion),
    KX_LAYOUT_FIELD(u"pause_background_scan", av_info, pause_on_battery),
    KX_LAYOUT_FIELD(u"allow_admin_to_stop", av_info, allow_admin_to_stop),
    KX_LAYOUT_FIELD(u"skip_trusted_source_file", av_info, skip_trusted_source_file),
};

// The advanced record of both scanners (fmon_info_advanced is the same
// type); the scan moments come last, as only the real-time record keeps them.
inline constexpr Field kAdvancedFields[] = {
    KX_LAYOUT_FIELD(u"ScanCompressedFile", av_info_advanced, scan_compressed),
    KX_LAYOUT_FIELD(u"CompressedFileSizeLimit", av_info_advanced, compressed_size_limit),
    KX_LAYOUT_FIELD(u"GraywareMask", av_info_advanced, grayware_mask),
    KX_LAYOUT_FIELD(u"HeuristicScanLevel", av_info_advanced, heuristic_level),
    KX_LAYOUT_FIELD(u"HeuristicScanningAction", av_info_advanced, heuristic_action),
    KX_LAYOUT_FIELD(u"UseExtremeDB", av_info_advanced, use_extreme_db),
    KX_LAYOUT_FIELD(u"scan_options", av_info_advanced, scan_options),
};

inline constexpr Field kFmonInfoFields[] = {
    KX_LAYOUT_FIELD(u"OnVirusAction", fmon_info, on_virus_found),
    KX_LAYOUT_FIELD(u"OnCBBSVirusAction", fmon_info, cloud_on_virus_found),
    KX_LAYOUT_FIELD(u"scanselection", fmon_info, scan_selection),
    KX_LAYOUT_FIELD(u"ShowPopup", fmon_info, show_popup),
    KX_LAYOUT_FIELD(u"SkipSessionZero", fmon_info, skip_session_zero),
    KX_LAYOUT_FIELD(u"skip_trusted_source_file", fmon_info, skip_trusted_source_file),
    KX_LAYOUT_FIELD(u"amsi_enabled", fmon_info, amsi_enabled),
};

inline constexpr Field kGeneralInfoFields[] = {
    KX_LAYOUT_FIELD(u"enabled", general_info, av_enabled),
    KX_LAYOUT_FIELD(u"lastscantime", general_info, last_scan_time),
};

inline constexpr Field kSandboxFields[] = {
    KX_LAYOUT_FIELD(u"use_sandbox_signatures", sandbox_settings, use_sandbox_signatures),
};

inline constexpr Field kExchangeFields[] = {
    KX_LAYOUT_FIELD(u"integrate", exchange_server_settings, integrate),
    KX_LAYOUT_FIELD(u"action", exchange_server_settings, action),
};

inline constexpr Field kUpdateFields[] = {
    KX_LAYOUT_FIELD(u"use_custom_server", update_settings, use_custom_server),
    KX_LAYOUT_FIELD(u"port", update_settings, port),
};

#undef KX_LAYOUT_FIELD

// The update record's server name, a REG_SZ value of the update key.
inline constexpr const char16_t* kUpdateServerValue = u"server";
inline constexpr const char* kUpdateServerField = "update_settings.server";
// The registry monitor's one setting, a DWORD value of its key.
inline constexpr const char16_t* kRegmonPopupValue = u"show_popup";

// A record: its name as declared, the key its fields are kept in, and the
// fields.
struct RecordPlace {
  const char* name;
  const char16_t* key;
  std::span<const Field> fields;
};

inline constexpr RecordPlace kAvInfoRecord{"av_info", kAvKey, kAvInfoFields};
inline constexpr RecordPlace kAvInfoAdvancedRecord{
    "av_info_advanced", kAvKey, std::span(kAdvancedFields).first(std::size(kAdvancedFields) - 1)};
inline constexpr RecordPlace kGeneralInfoRecord{"general_info", kAvKey, kGeneralInfoFields};
inline constexpr RecordPlace kFmonInfoRecord{"fmon_info", kFmonKey, kFmonInfoFields};
inline constexpr RecordPlace kFmonInfoAdvancedRecord{"fmon_info_advanced", kFmonKey, kAdvancedFields};
inline constexpr RecordPlace kSandboxRecord{"sandbox_settings", kSandboxKey, kSandboxFields};
inline constexpr RecordPlace kExchangeRecord{"exchange_server_settings", kExchangeKey, kExchangeFields};
inline constexpr RecordPlace kUpdateRecord{"update_settings", kUpdateKey, kUpdateFields};

inline constexpr const RecordPlace* kRecords[] = {
    &kAvInfoRecord,           &kAvInfoAdvancedRecord, &kGeneralInfoRecord, &kFmonInfoRecord,
    &kFmonInfoAdvancedRecord, &kSandboxRecord,        &kExchangeRecord,    &kUpdateRecord,
};

// The scan lists: the scanner argument selects the key, the kind argument
// the REG_MULTI_SZ value; the list of scanned extensions has a DWORD flag
// beside it.
inline constexpr const char16_t* kScannerKeys[] = {kAvKey, kFmonKey};  // 0 on-demand, 1 real-time
inline constexpr const char16_t* kScanListValues[] = {u"scan_ext_list", u"exc_ext_list", u"exc_path_list"};
inline constexpr std::int32_t kScannedExtensionsKind = 0;
// Set: files without an extension are scanned too.
inline constexpr const char16_t* kIncludeNoExtensionValue = u"inc_no_ext";

}  // namespace kx

#endif  // KXSETTINGS_LAYOUT_H
