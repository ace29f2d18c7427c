#include <tvx/codepage.h>

#include <cstring>

#include "document/config_file.h"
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

int ExportAntivirusSettings(const char16_t* path) {
  std::string narrow_path;
  if (path == nullptr || !tvx::cp::PathToNarrow(path, &narrow_path) ||
      narrow_path.size() > kExportPathBytes) {
    narrow_path.clear();
  }
  ConfigFile file(ConfigFile::Antivirus::kReplaced);
  const ConfigFile::LoadStatus status = file.Load(narrow_path);
  if (status == ConfigFile::LoadStatus::kFailed) {
    LogDebug(u"Cannot load file\n");
    return -1;
  }
  // A document without a root element has nothing to write into: it stays
  // as it is.
  if (status == ConfigFile::LoadStatus::kNoRoot) return 0;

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
