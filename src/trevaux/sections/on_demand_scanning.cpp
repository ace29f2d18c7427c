// "on_demand_scanning": the on-demand scanner's settings. Export reads most of
// them from the settings records, import writes most of them as registry
// values of the scanner's key; the library keeps the two in step.
#include <tvx/readings.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "document/config_file.h"
#include "document/diagnostics.h"
#include "document/values.h"
#include "frame/run_context.h"
#include "sections/advanced_scanning.h"
#include "sections/scan_file_types.h"
#include "sections/sections.h"
#include "sections/virus_submission.h"
#include "storage/keys.h"
#include "storage/registry.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

constexpr std::uint32_t kDefaultSignatureMemoryThreshold = 8;

// The decimal number that starts at position of text; 0 when the text is too
// short or no digit stands there.
std::uint32_t DecimalAt(const std::string& text, std::size_t position) {
  return position < text.size() ? tvx::rd::LeadingDigits(std::string_view(text).substr(position)) : 0;
}

// Files of 5.0.7 and later carry the extended signature database choice;
// versions are read at fixed positions ("M.m.p"), as those clients wrote them.
bool CarriesExtremeDbChoice(const std::string& version) {
  if (version.empty()) return false;
  const std::uint32_t major = DecimalAt(version, 0);
  const std::uint32_t minor = DecimalAt(version, 2);
  const std::uint32_t patch = DecimalAt(version, 4);
  return major >= 5 && !(major == 5 && minor == 0 && patch < 7);
}

void StoreExtremeDb(CRegistry& key, std::uint32_t value) {
  StoreExtremeDbChoice(key, value, cfg_get_av_info_advanced, cfg_set_av_info_advanced);
}

// Looked up whatever the file's version, so that a check sees it read.
void ImportExtremeDb(CRegistry& key, pugi::xml_node element) {
  if (!CarriesExtremeDbChoice(run_context.file_version)) {
    ReportFinding(element, FindingKind::kValueNotTaken,
                  "not taken: a file of a version before 5.0.7 (here \"" + run_context.file_version +
                      "\") always imports the extended database as used (1)");
    StoreExtremeDb(key, 1);
  } else if (element) {
    std::uint32_t value = 0;
    ReadBooleanElement(element, &value);
    StoreExtremeDb(key, value);
  } else if (!run_context.partial_configuration) {
    StoreExtremeDb(key, 1);
  }
}

// The values of the on-demand key after the extended database, in the order
// import writes them.
constexpr auto kOnDemandValues = JoinBindings(
    {{nullptr, "on_virus_found", u"scanaction", BindingKind::kNumber},
     {nullptr, "pause_on_battery_power", u"pause_background_scan", BindingKind::kBoolean},
     {nullptr, "allow_admin_to_stop", u"allow_admin_to_stop", BindingKind::kBoolean}},
    kAdvancedScanningValues,
    {{nullptr, "signature_load_memory_threshold", u"signature_memory_threshold", BindingKind::kNumber},
     {nullptr, "skip_trusted_source_file", u"skip_trusted_source_file", BindingKind::kNumber}});

}  // namespace

pugi::xml_node ExportOnDemandScanSettings(pugi::xml_node antivirus) {
  const pugi::xml_node section = AppendElement(antivirus, u"on_demand_scanning");
  if (!section) return {};

  av_info av{};
  cfg_get_av_info(&av, 0);
  av_info_advanced advanced{};
  cfg_get_av_info_advanced(&advanced, 0);
  std::uint32_t memory_threshold = kDefaultSignatureMemoryThreshold;
  {
    CRegistry key(true, /*read_only=*/true);
    if (!key.Open(keys::kAv) || !key.GetDword(u"signature_memory_threshold", &memory_threshold)) {
      memory_threshold = kDefaultSignatureMemoryThreshold;
    }
  }

  WriteNumberElement(section, u"use_extreme_db", advanced.use_extreme_db);
  WriteNumberElement(section, u"on_virus_found", av.on_virus_found);
  WriteBooleanElement(section, u"pause_on_battery_power", av.pause_on_battery != 0);
  WriteBooleanElement(section, u"allow_admin_to_stop", av.allow_admin_to_stop != 0);
  WriteNumberElement(section, u"signature_load_memory_threshold", memory_threshold);
  WriteBooleanElement(section, u"skip_trusted_source_file", av.skip_trusted_source_file != 0);

  ExportVirusSubmission(section);

  av_info_advanced compressed{};
  cfg_get_av_info_advanced(&compressed, 1);
  cfg_get_av_info_advanced(&compressed, 0);
  av_info_advanced grayware{};
  cfg_get_av_info_advanced(&grayware, 0);
  av_info_advanced heuristics{};
  cfg_get_av_info_advanced(&heuristics, 0);
  ExportAdvancedScanning(section, compressed, grayware, heuristics);

  ExportScanFileTypes(section, kScannerOnDemand);
  // Exclusions stay on the machine that set them.
  AppendElement(section, u"exclusions");
  return section;
}

int ImportOnDemandScanSettings(pugi::xml_node antivirus) {
  if (!antivirus) return 1;
  const pugi::xml_node section = FindChild(antivirus, "on_demand_scanning");
  {
    CRegistry key(true, /*read_only=*/false);
    if (key.Open(keys::kAv)) {
      ImportExtremeDb(key, FindChild(section, "use_extreme_db"));
      ImportBindings(key, section, kOnDemandValues);
    }
  }

  ImportVirusSubmission(FindChild(section, "automatic_virus_submission"));
  if (section) {
    ImportGraywareBits(FindChild(FindChild(section, "riskware"), "enabled"), kRiskwareBits,
                       cfg_get_av_info_advanced, cfg_set_av_info_advanced);
    ImportGraywareBits(FindChild(FindChild(section, "adware"), "enabled"), kAdwareBit,
                       cfg_get_av_info_advanced, cfg_set_av_info_advanced);
  }
  ImportScanFileTypes(FindChild(section, "scan_file_types"), kScannerOnDemand);
  ImportExclusions(FindChild(section, "exclusions"), kScannerOnDemand);
  return 1;
}

}  // namespace trevaux
