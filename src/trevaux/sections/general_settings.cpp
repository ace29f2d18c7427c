// The general antivirus settings: the first children of "antivirus", ahead of
// every subsection.
#include <cstdint>

#include <string>

#include "document/config_file.h"
#include "document/diagnostics.h"
#include "document/values.h"
#include "frame/run_context.h"
#include "sections/installed_version.h"
#include "sections/sections.h"
#include "storage/keys.h"
#include "storage/registry.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

// On installed clients 4.3.0 to 4.3.5 the shell integration is taken from the
// registry value itself, which is on when it is missing.
bool ShellIntegrationFromRegistry(std::uint32_t* shell) {
  const ClientVersion version = QueryInstalledClientVersion();
  if (version.major != 4 || version.minor != 3 || version.build > 5) return false;
  const SettingsKey key = SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, keys::kAv);
  if (!key) return false;
  std::uint32_t value = 1;
  if (!IsTrue(reg_getDWORDW(key.get(), Kx(u"shell"), &value))) value = 1;
  *shell = value;
  return true;
}

// The registry value "enabled" goes with the general record.
void StoreAntivirusEnabled(std::uint32_t enabled) {
  general_info general{};
  cfg_get_general_info(&general);
  general.av_enabled = enabled;
  cfg_set_general_info(&general);
}

// The values of the antivirus key, in the order import writes them.
constexpr ValueBinding kGeneralValues[] = {
    {nullptr, "enabled", u"enabled", BindingKind::kBoolean, kNoLimit, StoreAntivirusEnabled},
    {nullptr, "signature_expired_notification", u"notify_sigold", BindingKind::kBoolean},
    {nullptr, "scan_on_insertion", u"removable_scan_option", BindingKind::kBoolean},
    {nullptr, "shell_integration", u"shell", BindingKind::kBooleanIfText},
    {"advanced_shell_integration", "hide_av_scan", u"shell_hide_av_scan", BindingKind::kBooleanIfText},
    {"advanced_shell_integration", "hide_av_analyse", u"shell_hide_av_analyse", BindingKind::kBooleanIfText},
};
// Then these two, each stored with a rule of its own.
constexpr ValueBinding kAnalytics = {nullptr, "skyvane_analytics", u"disablecsumcal", BindingKind::kNumber};
constexpr ValueBinding kProcessLimit = {nullptr, "multi_process_limit", u"multi_process_limit",
                                        BindingKind::kNumber};

}  // namespace

void ExportGeneralSettings(pugi::xml_node antivirus) {
  general_info general{};
  cfg_get_general_info(&general);
  av_info av{};
  cfg_get_av_info(&av, 0);
  const std::uint32_t enabled = general.av_enabled;
  std::uint32_t shell = av.shell_integration;
  const std::uint32_t scan_on_insertion = av.scan_on_insertion;
  ShellIntegrationFromRegistry(&shell);

  std::uint32_t notify_sigold = 0;
  std::uint32_t disable_analytics = 0;
  std::uint32_t process_limit = 0;
  std::uint32_t hide_scan = 0;
  std::uint32_t hide_analyse = 0;
  {
    CRegistry key(true, /*read_only=*/true);
    if (key.Open(keys::kAv)) {
      key.GetDword(u"notify_sigold", &notify_sigold);
      key.GetDword(u"disablecsumcal", &disable_analytics);
      if (!key.GetDword(u"multi_process_limit", &process_limit)) process_limit = 1;
      key.GetDword(u"shell_hide_av_scan", &hide_scan);
      key.GetDword(u"shell_hide_av_analyse", &hide_analyse);
    }
  }

  WriteBooleanElement(antivirus, u"enabled", enabled != 0);
  WriteBooleanElement(antivirus, u"signature_expired_notification", notify_sigold == 1);
  WriteBooleanElement(antivirus, u"scan_on_insertion", scan_on_insertion != 0);
  WriteBooleanElement(antivirus, u"shell_integration", shell != 0);
  WriteNumberElement(antivirus, u"skyvane_analytics", disable_analytics == 0 ? 1 : 0);
  WriteNumberElement(antivirus, u"multi_process_limit", process_limit);
  const pugi::xml_node advanced_shell = AppendElement(antivirus, u"advanced_shell_integration");
  WriteBooleanElement(advanced_shell, u"hide_av_scan", hide_scan != 0);
  WriteBooleanElement(advanced_shell, u"hide_av_analyse", hide_analyse != 0);
}

int ImportGeneralSettings(pugi::xml_node antivirus) {
  if (!antivirus) return 1;
  CRegistry key(true, /*read_only=*/false);
  if (!key.Open(keys::kAv) && !key.Create(keys::kAv)) return 1;

  ImportBindings(key, antivirus, kGeneralValues);
  std::uint32_t value = 0;
  // The file tells whether analytics are on; the value whether they are off.
  if (ReadBoundValue(antivirus, kAnalytics, &value)) {
    const bool analytics_on = value != 0;
    if (value > 1) {
      ReportFinding(FindChild(antivirus, kAnalytics.element), FindingKind::kValueNotTaken,
                    std::to_string(value) + " is neither 0 nor 1: taken as 1 (analytics on)");
    }
    key.SetDword(kAnalytics.value_name, analytics_on ? 0 : 1);
  }
  if (ReadBoundValue(antivirus, kProcessLimit, &value)) {
    // Files of clients before 5.2.4 meant a single process by 0.
    key.SetDword(kProcessLimit.value_name, run_context.before_5_2_4 && value == 0 ? 1 : value);
  }
  return 1;
}

}  // namespace trevaux
