// The section writers and importers the drivers call, in the drivers' order.
// Writers append their elements as the last children of the new "antivirus"
// element; importers take the file's "antivirus" element (null when absent)
// and return 1 for success, 0 for failure.
#pragma once

#include <pugixml.hpp>

namespace trevaux {

void ExportGeneralSettings(pugi::xml_node antivirus);
int ImportGeneralSettings(pugi::xml_node antivirus);

pugi::xml_node ExportOnDemandScanSettings(pugi::xml_node antivirus);
int ImportOnDemandScanSettings(pugi::xml_node antivirus);

pugi::xml_node ExportRealTimeScanSettings(pugi::xml_node antivirus);
int ImportRealTimeScanSettings(pugi::xml_node antivirus);

pugi::xml_node ExportEmailSettings(pugi::xml_node antivirus);
int ImportEmailSettings(pugi::xml_node antivirus);

// Quarantine and last scan: steps of the drivers themselves.
void ExportQuarantineSettings(pugi::xml_node antivirus);
void ImportQuarantineSettings(pugi::xml_node antivirus);
void ExportLastScan(pugi::xml_node antivirus);  // the "system" element
void ImportLastScan(pugi::xml_node antivirus);

void ExportServerSettings(pugi::xml_node antivirus);
int ImportServerSettings(pugi::xml_node antivirus);

}  // namespace trevaux
