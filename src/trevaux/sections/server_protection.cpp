// The "server" element: mail-server integration, and the exclusion of
// mail-server and database-server files from scanning.
#include <cstdint>

#include "document/config_file.h"
#include "document/diagnostics.h"
#include "document/values.h"
#include "sections/sections.h"
#include "storage/keys.h"
#include "storage/registry.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

// The exclusion flags, values of the on-demand key.
constexpr ValueBinding kServerExclusions[] = {
    {"exchange", "excludefilesystemfromscanning", u"exc_exchange_folders", BindingKind::kBoolean},
    {"exchange", "excludefileextensionsfromscanning", u"exc_exchange_ext", BindingKind::kBoolean},
    {"sqlserver", "excludefilesystemfromscanning", u"exc_sql_folders", BindingKind::kBoolean},
    {"sqlserver", "excludefileextensionsfromscanning", u"exc_sql_ext", BindingKind::kBoolean},
};

}  // namespace

// Only the action number comes from this machine; if the library call fails, 0 is written whatever
// the call left in the record. Only the low byte of the call's result counts, so 0x100 is a
// failure and 0x101 a success.
void ExportServerSettings(pugi::xml_node antivirus) {
  exchange_server_settings record{};
  const std::uint32_t action = (cfg_get_exchange_server_settings(&record) & 0xFF) != 0 ? record.action : 0;

  const pugi::xml_node server = AppendElement(antivirus, u"server");
  // Without a "server" element there is nothing to hang the rest on, so the section is given up
  // without telling the caller.
  if (!server) return;
  // Integration and the exclusions are never carried to other machines.
  const pugi::xml_node exchange = AppendElement(server, u"exchange");
  WriteBooleanElement(exchange, u"integrate", false);
  WriteNumberElement(exchange, u"action", action);
  WriteBooleanElement(exchange, u"excludefilesystemfromscanning", false);
  WriteBooleanElement(exchange, u"excludefileextensionsfromscanning", false);
  const pugi::xml_node sqlserver = AppendElement(server, u"sqlserver");
  WriteBooleanElement(sqlserver, u"excludefilesystemfromscanning", false);
  WriteBooleanElement(sqlserver, u"excludefileextensionsfromscanning", false);
}

int ImportServerSettings(pugi::xml_node antivirus) {
  if (!antivirus) return 1;
  const pugi::xml_node server = FindChild(antivirus, "server");
  const pugi::xml_node exchange = FindChild(server, "exchange");
  const pugi::xml_node integrate = FindChild(exchange, "integrate");
  const pugi::xml_node action = FindChild(exchange, "action");
  if (integrate && !action) {
    ReportFinding(integrate, FindingKind::kValueNotTaken,
                  "not applied: integrate and action are imported only together, and <action> is missing");
  } else if (action && !integrate) {
    ReportFinding(action, FindingKind::kValueNotTaken,
                  "not applied: integrate and action are imported only together, and <integrate> is missing");
  }
  if (integrate && action) {
    std::uint32_t integrate_value = 0;
    std::uint32_t action_value = 0;
    ReadBooleanElement(integrate, &integrate_value);
    ReadNumberElement(action, &action_value);
    exchange_server_settings record{};
    record.integrate = integrate_value;
    record.action = action_value;
    if (!IsTrue(cfg_set_exchange_server_settings(&record))) {
      LogDebugFmt(
          u"Import of server: exchange (integrate %u, action %u) was not applied: the client's settings "
          u"library refused it, as it does where the mail-server component is not installed; the "
          u"server exclusions are not imported either\n",
          integrate_value, action_value);
      return 0;
    }
  }

  CRegistry key(true, /*read_only=*/false);
  if (key.Open(keys::kAv)) ImportBindings(key, server, kServerExclusions);
  return 1;
}

}  // namespace trevaux
