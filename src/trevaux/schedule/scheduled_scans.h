// The "scheduled_scans" section.
#pragma once

#include <pugixml.hpp>

namespace trevaux {

void ExportScheduledTaskSettings(pugi::xml_node antivirus);
int ImportScheduledTaskSettings(pugi::xml_node antivirus);

}  // namespace trevaux
