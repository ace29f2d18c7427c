// The general antivirus settings: the first children of "antivirus", ahead of
// every subsection.
#include <cstdint>

#include "document/config_file.h"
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

// A boolean element written to value_name only when it holds a single text.
void ImportBooleanIfText(CRegistry* key, pugi::xml_node element, const char16_t* value_name) {
  if (!element) return;
  std::uint32_t value = 0;
  if (ReadBooleanElement(element, &value) != 0) key->SetDword(value_name, value);
}

void ImportBoolean(CRegistry* key, pugi::xml_node element, const char16_t* value_name) {
  if (!element) return;
  std::uint32_t value = 0;
  ReadBooleanElement(element, &value);
  key->SetDword(value_name, value);
}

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
    key.Close();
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

  if (const pugi::xml_node element = FindChild(antivirus, "enabled")) {
    std::uint32_t enabled = 0;
    ReadBooleanElement(element, &enabled);
    key.SetDword(u"enabled", enabled);
    general_info general{};
    cfg_get_general_info(&general);
    general.av_enabled = enabled;
    cfg_set_general_info(&general);
  }
  ImportBoolean(&key, FindChild(antivirus, "signature_expired_notification"), u"notify_sigold");
  ImportBoolean(&key, FindChild(antivirus, "scan_on_insertion"), u"removable_scan_option");
  ImportBooleanIfText(&key, FindChild(antivirus, "shell_integration"), u"shell");
  const pugi::xml_node advanced_shell = FindChild(antivirus, "advanced_shell_integration");
  ImportBooleanIfText(&key, FindChild(advanced_shell, "hide_av_scan"), u"shell_hide_av_scan");
  ImportBooleanIfText(&key, FindChild(advanced_shell, "hide_av_analyse"), u"shell_hide_av_analyse");

  if (const pugi::xml_node element = FindChild(antivirus, "skyvane_analytics")) {
    std::uint32_t analytics = 0;
    ReadNumberElement(element, &analytics);
    key.SetDword(u"disablecsumcal", analytics == 0 ? 1 : 0);
  }
  if (const pugi::xml_node element = FindChild(antivirus, "multi_process_limit")) {
    std::uint32_t limit = 0;
    ReadNumberElement(element, &limit);
    // Files of clients before 5.2.4 meant a single process by 0.
    if (run_context.before_5_2_4 && limit == 0) limit = 1;
    key.SetDword(u"multi_process_limit", limit);
  }
  key.Close();
  return 1;
}

}  // namespace trevaux
