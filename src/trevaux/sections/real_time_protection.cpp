// The "real_time_protection" element: settings of on-access scanning, in the
// real-time scanner's key and records.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "document/config_file.h"
#include "document/diagnostics.h"
#include "document/policy_words.h"
#include "document/values.h"
#include "frame/run_context.h"
#include "products/conflict_policy.h"
#include "sections/advanced_scanning.h"
#include "sections/scan_file_types.h"
#include "sections/sections.h"
#include "storage/keys.h"
#include "storage/registry.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

constexpr char16_t kCallerName[] = u"ImportRealTimeScanSettings";
constexpr std::uint32_t kSandboxComponent = 16;

// Scan-options bits: the scan moment (coded as "when") and the system
// exceptions (coded as "ignore_system_when").
constexpr std::uint32_t kSystemExceptionBits = 0x18;
// Starting value when ImportScanMoment adds system exceptions to the stored options. If it is
// kept, ignore_system_when 1 gives 7 | 0x10 = 0x17.
constexpr std::uint32_t kScanOptionsWhenMissing = 7;

// Files older than this coded the scan moment differently.
constexpr char kWhenCodeChangeVersion[] = "5.0.4.296";

// One row per "when" code, with the scan_options bits it stands for in each coding. The current
// bits differ from row to row, so export can turn them back into a code. In the older column codes
// 0, 3, 4 and 5 all give 7, so that column serves import only.
struct WhenCode {
  std::uint32_t code;
  std::uint32_t current_bits;
  std::uint32_t older_bits;
};
constexpr WhenCode kWhenCodes[] = {
    {0, 7, 7}, {1, 1, 5}, {2, 2, 6}, {3, 3, 7}, {4, 5, 7}, {5, 6, 7},
};
constexpr std::uint32_t kWhenBitsOtherwise = 7;

// A gateway import uses the current column whatever version the file carries.
bool IsOlderWhenCoding() {
  return std::strcmp(run_context.file_version.c_str(), kWhenCodeChangeVersion) < 0 &&
         !run_context.gateway_import;
}

// Picks the column by the age of the file: code 4 becomes 5 in the current coding and 7 in the
// older one. A code outside the table, such as 9, gets the same bits as code 0.
std::uint32_t WhenToScanOptions(std::uint32_t code, bool older_file) {
  for (const WhenCode& entry : kWhenCodes) {
    if (entry.code == code) return older_file ? entry.older_bits : entry.current_bits;
  }
  return kWhenBitsOtherwise;
}

// Codes 1 to 5 are the scan moments the current column names; everything
// else, 7 included, is code 0.
std::uint32_t ScanOptionsToWhen(std::uint32_t scan_options) {
  // The exception bits must go first, or no row would match once an exception is set: 0x09 without
  // 0x18 leaves 1, which is code 1.
  const std::uint32_t moment = scan_options & ~kSystemExceptionBits;
  for (const WhenCode& entry : kWhenCodes) {
    if (entry.code != 0 && entry.current_bits == moment) return entry.code;
  }
  return 0;
}

// The scan-option bits of each ignore_system_when code, by code.
constexpr std::uint32_t kIgnoreSystemWhenBits[] = {0, 0x10, 0x08, 0x18};
constexpr std::uint32_t kIgnoreSystemWhenCodes = std::size(kIgnoreSystemWhenBits);

// A number that is none of the codes goes into the scan options as it stands.
std::uint32_t IgnoreSystemWhenToBits(std::uint32_t code) {
  // The comparison also keeps the index inside the table: 2 gives 0x08, while 4 is past the last
  // entry and comes back as 4.
  return code < kIgnoreSystemWhenCodes ? kIgnoreSystemWhenBits[code] : code;
}

std::uint32_t ScanOptionsToIgnoreSystemWhen(std::uint32_t scan_options) {
  // Runs from code 3 down to 1 because 0x18 contains the bits of both other codes; counting
  // upwards would report 0x18 as code 1. For 0x09, code 3 fails and code 2 matches. Code 0 has no
  // bits and would match everything, so it is left to the final return.
  for (std::uint32_t code = kIgnoreSystemWhenCodes; code-- > 1;) {
    if ((scan_options & kIgnoreSystemWhenBits[code]) == kIgnoreSystemWhenBits[code]) return code;
  }
  return 0;
}

// Both reads go into the same record, so variant 0 has to come last for its fields to win over
// those of variant 1.
fmon_info_advanced ReadAdvanced(bool with_variant_1) {
  fmon_info_advanced record{};
  if (with_variant_1) cfg_get_fmon_info_advanced(&record, 1);
  cfg_get_fmon_info_advanced(&record, 0);
  return record;
}

// Stores the switch and the policy together. With enabled 0 the policy becomes "disable" whatever
// the file says. When the conflict check answers true, the switch goes to 0 but the file's policy
// is still stored.
void ImportEnabled(CRegistry& key, pugi::xml_node antivirus, std::uint32_t enabled) {
  // Looked up also when it is not used, so that a check of the file sees it read.
  const std::int32_t file_policy = ReadConflictPolicy(antivirus);
  std::int32_t policy = kPolicyDisable;
  if (enabled != 0) {
    policy = file_policy;
    if (CheckThirdPartyConflict(kCallerName, policy)) enabled = 0;
  }
  general_info general{};
  cfg_get_general_info(&general);
  // Real-time scanning is stored as on only while the antivirus as a whole is on. The general
  // record is written by the import of the general "enabled" setting, so that has to run earlier
  // for the file's own value to count here.
  key.SetDword(u"enabled", enabled != 0 && general.av_enabled != 0 ? 1 : 0);
  key.SetString(u"RTPConflictPolicy", PolicyToText(policy), /*encrypt=*/false);
}

// "when" replaces the whole scan_options value, and "ignore_system_when" then reads it back and
// adds its bits. In the reverse order the exceptions would be lost. Example in the current coding:
// when 1 stores 1, then ignore_system_when 2 makes it 1 | 0x08 = 9, which export splits into 1 and
// 2 again.
void ImportScanMoment(CRegistry& key, pugi::xml_node section) {
  if (const pugi::xml_node when = FindChild(section, "when")) {
    std::uint32_t code = 0;
    ReadNumberElement(when, &code);
    if (ChecksFile() && std::none_of(std::begin(kWhenCodes), std::end(kWhenCodes),
                                     [code](const WhenCode& entry) { return entry.code == code; })) {
      ReportFinding(when, FindingKind::kValueNotTaken,
                    "when " + std::to_string(code) + " is not one of its codes 0 to 5");
    }
    // A code reported above is stored all the same, with the bits of code 0.
    key.SetDword(u"scan_options", WhenToScanOptions(code, IsOlderWhenCoding()));
  }
  if (const pugi::xml_node ignore = FindChild(section, "ignore_system_when")) {
    std::uint32_t code = 0;
    ReadNumberElement(ignore, &code);
    if (code >= kIgnoreSystemWhenCodes) {
      ReportFinding(ignore, FindingKind::kValueNotTaken,
                    "ignore_system_when " + std::to_string(code) + " is not one of its codes 0 to " +
                        std::to_string(kIgnoreSystemWhenCodes - 1));
    }
    std::uint32_t scan_options = kScanOptionsWhenMissing;
    key.GetDword(u"scan_options", &scan_options);
    key.SetDword(u"scan_options", scan_options | IgnoreSystemWhenToBits(code));
  }
}

// The record is loaded before the change because it is stored as a whole; setting the field in an
// empty record would put zeros in its other fields. It is released only after the store.
void StoreSandboxSignatures(std::uint32_t value) {
  sandbox_settings record{};
  cfg_get_sandbox_settings(&record, 1);
  cfg_get_sandbox_settings(&record, 0);
  record.use_sandbox_signatures = value;
  cfg_set_sandbox_settings(&record);
  cfg_free_sandbox_settings(&record);
}

void StoreRegistryPopup(std::uint32_t value) { cfg_set_regmon_info(value); }

// Read first, each with a rule of its own: the extended database (the value
// and the advanced record), then real-time scanning on or off, then the scan
// moment.
constexpr ValueBinding kExtremeDb = {nullptr, "use_extreme_db", nullptr, BindingKind::kBoolean};
constexpr ValueBinding kEnabled = {nullptr, "enabled", nullptr, BindingKind::kBoolean};

// Then these, in this order; the sandbox and registry-monitoring settings go
// to the settings library.
constexpr auto kRealTimeValues = JoinBindings(
    {{nullptr, "skip_session_zero", u"SkipSessionZero", BindingKind::kNumber},
     {nullptr, "amsi_enabled", u"amsi_enabled", BindingKind::kNumber},
     {nullptr, "on_virus_found", u"OnVirusAction", BindingKind::kNumber},
     {"cloud_based_detection", "on_virus_found", u"OnCBBSVirusAction", BindingKind::kNumber},
     {"sandboxing", "use_sandbox_signatures", nullptr, BindingKind::kNumber, kNoLimit,
      StoreSandboxSignatures},
     {nullptr, "popup_alerts", u"ShowPopup", BindingKind::kBoolean},
     {nullptr, "popup_registry_alerts", nullptr, BindingKind::kBoolean, kNoLimit, StoreRegistryPopup}},
    kAdvancedScanningValues,
    {{nullptr, "bypass_java", u"bypass_java", BindingKind::kBoolean},
     {nullptr, "skip_trusted_source_file", u"skip_trusted_source_file", BindingKind::kBoolean}});

// The policy element, for a check, without counting it as read.
pugi::xml_node PolicyElement(pugi::xml_node section) {
  // Outside a check the result is empty, which also turns off the report about an unused policy in
  // ImportRegistryValues.
  if (!ChecksFile()) return {};
  for (pugi::xml_node child = section.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && std::strcmp(child.name(), "conflicting_rtp_action") == 0) {
      return child;
    }
  }
  return {};
}

void ImportRegistryValues(CRegistry& key, pugi::xml_node antivirus, pugi::xml_node section) {
  std::uint32_t value = 0;
  if (ReadBoundValue(section, kExtremeDb, &value)) {
    StoreExtremeDbChoice(key, value, cfg_get_fmon_info_advanced, cfg_set_fmon_info_advanced);
  }
  // The conflict check of the scheduled scans, which came first, may have
  // used the policy; real-time scanning uses it only when it is switched on.
  const pugi::xml_node policy = PolicyElement(section);
  // Must be taken before ImportEnabled runs, since the policy lookup there marks the element as
  // read even when the policy is not used.
  const bool policy_used_before = WasRead(policy);
  const bool has_enabled = ReadBoundValue(section, kEnabled, &value);
  if (has_enabled) ImportEnabled(key, antivirus, value);
  // Holds when no earlier step used the policy and "enabled" is missing or 0. The value is still
  // the file's own here, because ImportEnabled changes only its copy. NoteRead is needed for the
  // case without "enabled", where ImportEnabled did not look the policy up.
  if (policy && !policy_used_before && !(has_enabled && value != 0)) {
    NoteRead(policy);
    ReportFinding(
        policy, FindingKind::kValueNotTaken,
        std::string("not used: the import checks for other vendors' antivirus with this policy only "
                    "where <enabled> here is 1 or the scheduled scans do not ignore conflicts "
                    "(ignore_3rd_party_av_conflicts)") +
            (has_enabled ? ", and with <enabled> 0 it stores the policy disable" : ""));
  }
  ImportScanMoment(key, section);
  ImportBindings(key, section, kRealTimeValues);
}

// Gives 0 when the key does not open or the value cannot be read.
std::uint32_t ReadBypassJava() {
  std::uint32_t value = 0;
  const SettingsKey key = SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, keys::kFmon);
  if (!key) return 0;
  if (!IsTrue(reg_getDWORDW(key.get(), Kx(u"bypass_java"), &value))) value = 0;
  return value;
}

}  // namespace

// Draws on several sources: the fmon record for most switches, the scanner's key for the on/off
// state, policy and extended database, and the advanced record for the scan moment.
pugi::xml_node ExportRealTimeScanSettings(pugi::xml_node antivirus) {
  const pugi::xml_node section = AppendElement(antivirus, u"real_time_protection");
  if (!section) return section;

  fmon_info info{};
  cfg_get_fmon_info(&info, 1);
  cfg_get_fmon_info(&info, 0);
  const fmon_info_advanced options = ReadAdvanced(/*with_variant_1=*/false);

  std::uint32_t enabled = 0;
  // Stays in place when the key does not open or holds no policy, so the exported element always
  // has a text.
  std::u16string conflict_policy = u"disable";
  std::uint32_t use_extreme_db = 0;
  std::uint32_t when = 0;
  std::uint32_t ignore_system_when = 0;
  {
    CRegistry key(true, /*read_only=*/true);
    if (key.Open(keys::kFmon)) {
      key.GetDword(u"enabled", &enabled);
      std::u16string stored;
      if (key.GetString(u"RTPConflictPolicy", &stored)) conflict_policy = stored;
      key.GetDword(u"UseExtremeDB", &use_extreme_db);
      // The bits come from the advanced record, not from the key, yet they are decoded only when
      // the key opens; otherwise both codes are exported as 0.
      when = ScanOptionsToWhen(options.scan_options);
      ignore_system_when = ScanOptionsToIgnoreSystemWhen(options.scan_options);
    }
  }

  std::uint32_t registry_popup = 0;
  if (!IsTrue(cfg_get_regmon_info(&registry_popup))) registry_popup = 0;

  WriteBooleanElement(section, u"skip_session_zero", info.skip_session_zero != 0);
  WriteBooleanElement(section, u"enabled", enabled != 0);
  WriteTextElement(section, u"conflicting_rtp_action", conflict_policy.c_str());
  WriteBooleanElement(section, u"use_extreme_db", use_extreme_db != 0);
  WriteNumberElement(section, u"when", when);
  WriteNumberElement(section, u"ignore_system_when", ignore_system_when);
  WriteNumberElement(section, u"on_virus_found", info.on_virus_found);
  WriteBooleanElement(section, u"popup_alerts", info.show_popup != 0);
  WriteBooleanElement(section, u"popup_registry_alerts", registry_popup != 0);
  WriteBooleanElement(section, u"amsi_enabled", info.amsi_enabled != 0);
  WriteBooleanElement(section, u"skip_trusted_source_file", info.skip_trusted_source_file != 0);
  WriteBooleanElement(section, u"bypass_java", ReadBypassJava() != 0);
  WriteNumberElement(AppendElement(section, u"cloud_based_detection"), u"on_virus_found",
                     info.cloud_on_virus_found);

  sandbox_settings sandbox{};
  // Without the component the record stays zeroed, so "use_sandbox_signatures" is still exported,
  // as 0.
  if (IsTrue(IsComponentInstalled(kSandboxComponent))) {
    cfg_get_sandbox_settings(&sandbox, 1);
    cfg_get_sandbox_settings(&sandbox, 0);
  }
  WriteNumberElement(AppendElement(section, u"sandboxing"), u"use_sandbox_signatures",
                     sandbox.use_sandbox_signatures);
  cfg_free_sandbox_settings(&sandbox);

  // Each element from a record read for it, in this order.
  const fmon_info_advanced compressed = ReadAdvanced(/*with_variant_1=*/true);
  const fmon_info_advanced grayware = ReadAdvanced(/*with_variant_1=*/false);
  const fmon_info_advanced heuristics = ReadAdvanced(/*with_variant_1=*/false);
  ExportAdvancedScanning(section, compressed, grayware, heuristics);

  ExportScanFileTypes(section, kScannerRealTime);
  AppendElement(section, u"exclusions");
  return section;
}

// Creates the scanner's key when it cannot be opened, and goes on with the steps below even if
// that fails too. Returns 1 in every case.
int ImportRealTimeScanSettings(pugi::xml_node antivirus) {
  if (!antivirus) return 1;
  const pugi::xml_node section = FindChild(antivirus, "real_time_protection");
  {
    CRegistry key(true, /*read_only=*/false);
    if (key.Open(keys::kFmon) || key.Create(keys::kFmon)) ImportRegistryValues(key, antivirus, section);
  }
  // ImportGraywareBits stores the record even without its element, so this test keeps a file with
  // no such section from rewriting it. The two calls run one after the other on the same mask, and
  // each reads it afresh, so the second keeps the bits the first has stored.
  if (section) {
    ImportGraywareBits(FindChild(FindChild(section, "riskware"), "enabled"), kRiskwareBits,
                       cfg_get_fmon_info_advanced, cfg_set_fmon_info_advanced);
    ImportGraywareBits(FindChild(FindChild(section, "adware"), "enabled"), kAdwareBit,
                       cfg_get_fmon_info_advanced, cfg_set_fmon_info_advanced);
  }
  ImportScanFileTypes(FindChild(section, "scan_file_types"), kScannerRealTime);
  ImportExclusions(FindChild(section, "exclusions"), kScannerRealTime);
  return 1;
}

}  // namespace trevaux
