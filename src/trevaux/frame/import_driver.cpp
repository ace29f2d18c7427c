#include <tvx/codepage.h>
#include <tvx/readings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// The version thresholds of the import, which it compares as texts.
constexpr const char* kVersionThresholds[] = {"4.3.2", "5.2.4", "5.3.26"};

// The numbers of a dotted decimal version ("5.4.0"); empty when text is not one.
std::vector<std::uint64_t> VersionNumbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return {};
    numbers.push_back(std::stoull(std::string(part)));
    if (end == text.size()) return numbers;
    start = end + 1;
  }
}

// For a check: a version that the import's byte-wise comparisons do not
// place where its numbers do.
void ReportVersion(pugi::xml_node element, const char* text) {
  if (!ChecksFile() || text == nullptr) return;
  const std::vector<std::uint64_t> numbers = VersionNumbers(text);
  if (numbers.empty()) {
    ReportFinding(
        element, FindingKind::kValueNotTaken,
        "\"" + std::string(text) +
            "\" is not a dotted decimal version: the import compares it as text, byte by byte, with "
            "4.3.2, 5.2.4 and 5.3.26");
    return;
  }
  for (const char* threshold : kVersionThresholds) {
    const bool older_as_text = std::strcmp(text, threshold) < 0;
    const bool older = numbers < VersionNumbers(threshold);
    if (older_as_text == older) continue;
    ReportFinding(element, FindingKind::kValueNotTaken,
                  "version " + std::string(text) +
                      (older_as_text ? " sorts before " : " does not sort before ") + threshold +
                      " as text, so the import takes the file for " +
                      (older_as_text ? "older than " : "not older than ") + threshold +
                      " (versions are compared byte by byte)");
  }
}

void TakeFileVersion(pugi::xml_node configuration) {
  pugi::xml_node without_text;
  for (const char* name : {"sentrova_version", "version"}) {
    const pugi::xml_node element = FindChild(configuration, name);
    if (const char* text = FirstChildText(element)) {
      ReportVersion(element, text);
      run_context.file_version = text;
      return;
    }
    if (element && !without_text) without_text = element;
  }
  ReportFinding(without_text, FindingKind::kValueNotTaken,
                "no version text: the import keeps the version of the file it imported before in the same "
                "process (none in a new one, which counts as older than 4.3.2, 5.2.4 and 5.3.26)");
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
  NumberReading reading;
  const std::int32_t flag = text != nullptr ? tvx::rd::Atol(text, &reading) : 0;
  if (flag != 0) {
    ReportNumberReading(element, text, reading, flag);
    run_context.partial_configuration = true;
  } else {
    // 0 as written asks for this; anything else that reads as 0 is reported.
    if (text == nullptr || ReportNumberReading(element, text, reading, flag)) {
      ReportFinding(element, FindingKind::kValueNotTaken,
                    std::string(text == nullptr ? "no text" : "not 0 as written") +
                        ": read as 0, so the import takes the file for a whole configuration and removes the "
                        "local exclusion lists (exc_list, exc_list2)");
    }
    run_context.partial_configuration = false;
    RemoveLocalExclusionLists();
  }
}

void ComputeVersionThresholds() {
  const char* version = run_context.file_version.c_str();
  // A gateway import is never treated as older than 4.3.2; the other two thresholds apply to it as
  // well.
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
    // Only the pair 1 and 3 is rewritten. The new pair, 3 and 2, does not match, so a second run
    // changes nothing.
    if (level == 1 && action == 3) {
      reg_setDWORDW(key.get(), Kx(u"HeuristicScanLevel"), 3);
      reg_setDWORDW(key.get(), Kx(u"HeuristicScanningAction"), 2);
    }
  }
}

// For a check: a second element of a name the import reads below the root
// (a second antivirus section, a second version) is passed over whole.
void ReportRepeatedTopElements(pugi::xml_node configuration) {
  if (!ChecksFile()) return;
  for (const char* name : {"sentrova_version", "version", "partial_configuration", "antivirus"}) {
    bool first = true;
    for (pugi::xml_node child = configuration.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element || std::strcmp(child.name(), name) != 0) continue;
      if (!first) {
        ReportFinding(child, FindingKind::kNotRead,
                      "repeated element: the import reads only the first <" + std::string(name) +
                          ">, and nothing of this one");
      }
      first = false;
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
    LogLoadProblem(path, problem, u"nothing was applied");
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
  ReportRepeatedTopElements(configuration);
  ReportUnreadElements(antivirus);
  if (failed.empty()) return 0;
  LogDebugFmt(u"Import of config file (%s) failed in %s (said above); every other section was applied\n",
              path, failed.c_str());
  return -1;
}

}  // namespace trevaux
