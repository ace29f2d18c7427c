#include <tvx/codepage.h>

#include <cstring>

#include "document/config_file.h"
#include "document/diagnostics.h"
#include "document/values.h"
#include "frame/drivers.h"
#include "frame/run_context.h"
#include "schedule/scheduled_scans.h"
#include "sections/sections.h"
#include "storage/keys.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

// The narrow path buffer of an export holds 260 bytes and a terminator; a
// longer path is not cut to another one but fails to load.
constexpr std::size_t kExportPathBytes = 260;

bool AntivirusComponentInstalled() {
  return static_cast<bool>(SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, keys::kAv));
}

void WriteSections(pugi::xml_node antivirus) {
  ExportGeneralSettings(antivirus);
  ExportScheduledTaskSettings(antivirus);
  ExportOnDemandScanSettings(antivirus);
  ExportRealTimeScanSettings(antivirus);
  ExportEmailSettings(antivirus);
  ExportQuarantineSettings(antivirus);
  ExportServerSettings(antivirus);
  if (run_context.install_export) ExportLastScan(antivirus);
}

}  // namespace

bool NarrowPathOf(const char16_t* path, std::size_t max_bytes, std::string* narrow_path,
                  std::string* problem) {
  narrow_path->clear();
  if (path == nullptr || *path == u'\0') {
    *problem = "no file was named";
    return false;
  }
  if (!tvx::cp::PathToNarrow(path, narrow_path)) {
    narrow_path->clear();
    *problem = "the file's name has a character that the system's code page cannot hold";
    return false;
  }
  if (max_bytes != 0 && narrow_path->size() > max_bytes) {
    narrow_path->clear();
    *problem =
        "the file's name is longer than " + std::to_string(max_bytes) + " bytes in the system's code page";
    return false;
  }
  return true;
}

void LogLoadProblem(const char16_t* path, const std::string& problem, const char16_t* outcome) {
  LogDebugFmt(u"Cannot load config file (%s): %s; %s\n", path != nullptr ? path : u"",
              Utf8ToUtf16(problem).c_str(), outcome);
}

int ExportAntivirusSettings(const char16_t* path) {
  std::string narrow_path;
  std::string problem;
  ConfigFile file(ConfigFile::Antivirus::kReplaced);
  ConfigFile::LoadStatus status = ConfigFile::LoadStatus::kFailed;
  if (NarrowPathOf(path, kExportPathBytes, &narrow_path, &problem)) {
    status = file.Load(narrow_path);
    problem = file.Problem();
  } else {
    NoteFileLoad(FileLoad::Outcome::kFailed, problem);
  }
  if (status == ConfigFile::LoadStatus::kFailed) {
    LogDebug(u"Cannot load file\n");
    LogLoadProblem(path, problem, u"the file was left as it is");
    return -1;
  }
  // A document without a root element has nothing to write into: it stays
  // as it is.
  if (status == ConfigFile::LoadStatus::kNoRoot) return 0;

  if (std::strcmp(file.Root().name(), "sentrova_configuration") != 0) {
    // Written all the same, as the client has always done; the person is told.
    LogDebugFmt(
        u"Config file (%s): its root element is <%s>, not <sentrova_configuration>; the antivirus "
        u"section is written below it\n",
        path, Utf8ToUtf16(file.Root().name()).c_str());
  }
  file.RemoveSection("antivirus");
  if (AntivirusComponentInstalled()) WriteSections(file.AppendSection("antivirus"));

  std::string reason;
  if (!file.Save(&reason)) {
    LogDebugFmt(u"Failed to create config file (%s)\n", path);
    LogDebugFmt(u"Save failed: %s\n", Utf8ToUtf16(reason).c_str());
    return -1;
  }
  return 0;
}

}  // namespace trevaux
