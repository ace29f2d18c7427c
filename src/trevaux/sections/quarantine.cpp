// The "quarantine" element (automatic deletion of quarantined files) and the
// "system" element (time of the last scan) of the drivers.
#include <cstdint>

#include "document/config_file.h"
#include "document/values.h"
#include "sections/sections.h"
#include "storage/keys.h"
#include "storage/registry.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

// Exported as "cullage" when the antivirus key does not open.
constexpr std::uint32_t kDefaultQuarantineDays = 100;

}  // namespace

// Reads the registry before appending, so a failed open still yields a full element: "cullage" 100
// and "force_delete" 0.
void ExportQuarantineSettings(pugi::xml_node antivirus) {
  std::uint32_t days = kDefaultQuarantineDays;
  std::uint32_t force_delete = 0;
  {
    CRegistry key(true, /*read_only=*/true);
    if (key.Open(keys::kAv)) {
      key.GetDword(u"auto_del_quarant_days", &days);
      key.GetDword(u"enable_force_delete", &force_delete);
    }
  }
  const pugi::xml_node quarantine = AppendElement(antivirus, u"quarantine");
  if (!quarantine) return;
  WriteNumberElement(quarantine, u"cullage", days);
  WriteNumberElement(quarantine, u"force_delete", force_delete);
}

// The two settings treat a missing element differently. Without "cullage" the deletion values stay
// as they are, while enable_force_delete is written whenever the key opens, even if "quarantine"
// itself is absent.
void ImportQuarantineSettings(pugi::xml_node antivirus) {
  const pugi::xml_node quarantine = FindChild(antivirus, "quarantine");
  CRegistry key(true, /*read_only=*/false);
  if (!key.Open(keys::kAv)) return;
  if (const pugi::xml_node cullage = FindChild(quarantine, "cullage")) {
    std::uint32_t days = 0;
    ReadNumberElement(cullage, &days);
    // The presence of "cullage" is what switches automatic deletion on: a file with 30 stores 1
    // here and 30 as the days.
    key.SetDword(u"enable_auto_del_quarant", 1);
    key.SetDword(u"auto_del_quarant_days", days);
  }
  // Forced deletion is off unless the file asks for it.
  std::uint32_t force_delete = 0;
  ReadNumberElement(FindChild(quarantine, "force_delete"), &force_delete);
  key.SetDword(u"enable_force_delete", force_delete);
}

// The time comes from the general record, whereas ImportLastScan writes it as a registry value of
// the antivirus key.
void ExportLastScan(pugi::xml_node antivirus) {
  general_info general{};
  cfg_get_general_info(&general);
  const pugi::xml_node system = AppendElement(antivirus, u"system");
  if (!system) return;
  WriteNumberElement(system, u"last_scan", general.last_scan_time);
}

void ImportLastScan(pugi::xml_node antivirus) {
  const pugi::xml_node last_scan = FindChild(FindChild(antivirus, "system"), "last_scan");
  // A file without the element must not overwrite the stored time with the 0 that the variable
  // below starts from.
  if (!last_scan) return;
  std::uint32_t time = 0;
  ReadNumberElement(last_scan, &time);
  const SettingsKey key = SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, keys::kAv);
  if (!key) return;
  reg_setDWORDW(key.get(), Kx(u"lastscantime"), time);
}

}  // namespace trevaux
