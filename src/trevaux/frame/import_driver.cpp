#include <tvx/codepage.h>
#include <tvx/readings.h>

#include <cstdint>
#include <cstring>

#include "document/config_file.h"
#include "document/diagnostics.h"
#include "document/values.h"
#include "frame/drivers.h"
#include "frame/run_context.h"
#include "schedule/scheduled_scans.h"
#include "schedule/scheduler_entries.h"
#include "sections/sections.h"
#include "storage/keys.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

void TakeFileVersion(pugi::xml_node configuration) {
  for (const char* name : {"sentrova_version", "version"}) {
    if (const char* text = FirstChildText(FindChild(configuration, name))) {
      run_context.file_version = text;
      return;
    }
  }
}

void RemoveLocalExclusionLists() {
  const SettingsKey key = SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, keys::kAvLocalConfig);
  if (!key) return;
  reg_removevalueW(key.get(), Kx(u"exc_list"));
  reg_removevalueW(key.get(), Kx(u"exc_list2"));
}

void TakePartialConfiguration(pugi::xml_node configuration) {
  const pugi::xml_node element = FindChild(configuration, "partial_configuration");
  if (!element) return;
  const char* text = FirstChildText(element);
  if (text != nullptr && tvx::rd::Atol(text) != 0) {
    run_context.partial_configuration = true;
  } else {
    run_context.partial_configuration = false;
    RemoveLocalExclusionLists();
  }
}

void ComputeVersionThresholds() {
  const char* version = run_context.file_version.c_str();
  run_context.before_4_3_2 = std::strcmp(version, "4.3.2") < 0 && !run_context.gateway_import;
  run_context.before_5_3_26 = std::strcmp(version, "5.3.26") < 0;
  run_context.before_5_2_4 = std::strcmp(version, "5.2.4") < 0;
}

// Old clients stored heuristic level 1 with action 3 for what is now level 3
// with action 2.
void ConvertOldHeuristicSettings() {
  for (const char16_t* path : {keys::kFmon, keys::kAv}) {
    const SettingsKey key = SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, path);
    if (!key) continue;
    std::uint32_t level = 0;
    std::uint32_t action = 0;
    reg_getDWORDW(key.get(), Kx(u"HeuristicScanLevel"), &level);
    reg_getDWORDW(key.get(), Kx(u"HeuristicScanningAction"), &action);
    if (level == 1 && action == 3) {
      reg_setDWORDW(key.get(), Kx(u"HeuristicScanLevel"), 3);
      reg_setDWORDW(key.get(), Kx(u"HeuristicScanningAction"), 2);
    }
  }
}

// A file that loads but holds no antivirus section applies nothing: not a
// failure, but the person who ran the import is told why.
void LogNothingApplied(const char16_t* path, pugi::xml_node root) {
  std::u16string why;
  if (!root) {
    why = u"it holds no element";
  } else if (std::strcmp(root.name(), "sentrova_configuration") != 0) {
    why = u"its root element is <" + Utf8ToUtf16(root.name()) + u">, not <sentrova_configuration>";
  } else {
    why = u"<sentrova_configuration> holds no <antivirus> element";
  }
  LogDebugFmt(u"Config file (%s): %s; no antivirus setting was applied\n", path != nullptr ? path : u"",
              why.c_str());
}

}  // namespace

int ImportAntivirusSettings(const char16_t* path) {
  std::string narrow_path;
  std::string problem;
  ConfigFile file;
  ConfigFile::LoadStatus status = ConfigFile::LoadStatus::kFailed;
  if (NarrowPathOf(path, 0, &narrow_path, &problem)) {
    status = file.Load(narrow_path);
    problem = file.Problem();
  } else {
    NoteFileLoad(FileLoad::Outcome::kFailed, problem);
  }
  if (status == ConfigFile::LoadStatus::kFailed) {
    LogDebugFmt(u"Failed to parse config file (%s)\n", path);
    LogLoadProblem(path, problem);
    return -1;
  }
  const pugi::xml_node configuration = FindChild(file.Document(), "sentrova_configuration");
  TakeFileVersion(configuration);

  const pugi::xml_node antivirus = FindChild(configuration, "antivirus");
  if (!antivirus) {
    if (run_context.file_version.find("4.3.") != std::string::npos) AddDefaultFullScanEntry();
    LogNothingApplied(path, file.Root());
    return 0;
  }
  TakePartialConfiguration(configuration);
  ComputeVersionThresholds();

  // Every importer runs whatever the ones before it returned; the names of
  // those that failed go into the line that tells why the import failed.
  std::u16string failed;
  const auto run = [&](int (*importer)(pugi::xml_node), const char16_t* section) {
    if (importer(antivirus) != 0) return;
    failed += (failed.empty() ? u"" : u", ") + std::u16string(section);
  };
  run(&ImportOnDemandScanSettings, u"on_demand_scanning");
  run(&ImportGeneralSettings, u"general settings");
  run(&ImportScheduledTaskSettings, u"scheduled_scans");
  run(&ImportRealTimeScanSettings, u"real_time_protection");
  run(&ImportEmailSettings, u"email");
  ImportQuarantineSettings(antivirus);
  run(&ImportServerSettings, u"server");
  if (run_context.before_5_3_26) ConvertOldHeuristicSettings();
  ImportLastScan(antivirus);
  ReportUnreadElements(antivirus);
  if (failed.empty()) return 0;
  LogDebugFmt(u"Import of config file (%s) failed in %s (said above); every other section was applied\n",
              path, failed.c_str());
  return -1;
}

}  // namespace trevaux
