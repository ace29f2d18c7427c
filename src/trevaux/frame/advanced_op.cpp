// The exported advanced operations: variants of export and import selected by
// an operation name, and the adjustment of an unregistered client.
#include <trevaux/trevaux.h>
#include <tvx/registry.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/call.h"
#include "frame/run_context.h"
#include "schedule/scheduler_entries.h"
#include "schedule/scheduler_fields.h"
#include "storage/keys.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

constexpr std::u16string_view kExportInstall = u"export-install";
constexpr std::u16string_view kGatewayImport = u"gwb_import";
constexpr std::u16string_view kUnregisteredClient = u"epc_unregistered";

// Switches the antivirus on when it is off; true when it did.
bool SwitchAntivirusOn(bool* already_enabled) {
  *already_enabled = false;
  const SettingsKey key = SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, keys::kAv);
  if (!key) return false;
  std::uint32_t enabled = 0;
  if (IsTrue(reg_getDWORDW(key.get(), Kx(u"enabled"), &enabled)) && enabled != 0) {
    *already_enabled = true;
    return false;
  }
  reg_setDWORDW(key.get(), Kx(u"enabled"), 1);
  return true;
}

void SwitchRealTimeScanningOff() {
  const SettingsKey key = SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, keys::kFmon);
  if (!key) return;
  reg_setDWORDW(key.get(), Kx(u"enabled"), 0);
}

// Every scan entry stays in the scheduler, disabled, with its own time rule,
// parameter text and description.
void DisableScheduledScans() {
  SchedulerList list;
  for (sch_entry* entry = list.First(); entry != nullptr; entry = list.Next()) {
    if (!IsScanEntry(*entry) || entry->time.recursive_type == kKeptEnabledRecursiveType) continue;
    sch_modify_entry(entry->id, kRecurringEntry, kScanTaskAppType, 0, 0, &entry->time, Kx(kScanTaskProgram),
                     entry->param, entry->description, 0);
  }
}

// "server:port", "server", or empty when no custom server is configured.
std::u16string UpdateServerText() {
  update_settings settings{};
  cfg_get_update_settings(&settings);
  std::u16string text;
  if (settings.use_custom_server == 0) return text;
  const char16_t* server = U16(settings.server);
  std::size_t length = 0;
  while (length < std::size(settings.server) && server[length] != u'\0') ++length;
  if (length == 0) return text;
  text.assign(server, length);
  if (settings.port != 0) {
    const std::string port = std::to_string(static_cast<std::int32_t>(settings.port));
    text.push_back(u':');
    text.append(port.begin(), port.end());
  }
  return text;
}

void AdjustUnregisteredClient() {
  bool already_enabled = false;
  const bool switched_on = SwitchAntivirusOn(&already_enabled);
  if (!already_enabled) {
    SwitchRealTimeScanningOff();
    DisableScheduledScans();
  }
  if (cfg_moderate_av_wf_configuration() != 0 || switched_on) {
    sch_run_task_admin(kUpdateTask, Kx(UpdateServerText()));
  }
}

}  // namespace
}  // namespace trevaux

extern "C" TREVAUX_API int32_t TREVAUX_CALL AdvancedOp(const trevaux_char* path,
                                                       const trevaux_char* operation,
                                                       const trevaux_char* caller_id,
                                                       const trevaux_char* pass_phrase) {
  using namespace trevaux;
  try {
    const auto turn = TakeCallTurn();
    tvx::reg::CallScope unit_of_work;
    if (operation == nullptr) {
      // No operation to select: nothing is run, and the next plain export is
      // a plain one.
      run_context.install_export = false;
      LogOutsideCall([] { LogDebug(u"AdvancedOp: no operation was named; nothing was run\n"); });
      return -1;
    }
    const std::u16string_view name = reinterpret_cast<const char16_t*>(operation);
    run_context.install_export = name == kExportInstall;
    if (run_context.install_export) {
      ExportToXml(path, caller_id, pass_phrase);
      CommitCall(unit_of_work);
      return 0;
    }
    if (name == kGatewayImport) run_context.gateway_import = true;
    std::int32_t result = ImportFromXml(path, caller_id, pass_phrase);
    if (name == kUnregisteredClient) {
      try {
        AdjustUnregisteredClient();
      } catch (...) {
        // The adjustment's failures never change the import's result.
      }
    }
    // The import's own commit is the operation's as a whole: it is nested.
    if (!CommitCall(unit_of_work)) result = -1;
    return result;
  } catch (...) {
    LogOutsideCall(
        [] { LogDebug(u"AdvancedOp stopped by an unexpected error (such as memory running out)\n"); });
    return -1;
  }
}
