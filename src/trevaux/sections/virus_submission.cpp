#include "sections/virus_submission.h"

#include <tvx/build_settings.h>
#include <tvx/registry.h>

#include <cstdint>
#include <string_view>

#include "common/wipe.h"
#include "document/config_file.h"
#include "document/values.h"
#include "storage/keys.h"
#include "storage/registry.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

// Serves twice: as the fallback when loading, and on import as the text that decides whether
// use_default is set.
constexpr const char16_t* kDefaultServer = tvx::build::kDefaultSubmissionServer;

// Blanks only; other white space stays.
std::u16string TrimSpaces(const std::u16string& text) {
  // For "  a b " first is 2 and last is 4, so three characters from index 2 remain: "a b". Text of
  // blanks only has no first and gives an empty string; past that check, last is sure to be found.
  const std::size_t first = text.find_first_not_of(u' ');
  if (first == std::u16string::npos) return {};
  const std::size_t last = text.find_last_not_of(u' ');
  return text.substr(first, last - first + 1);
}

// The string value name, or nothing when the library does not deliver it.
bool ReadLibraryString(kx_hkey key, const char16_t* name, std::u16string* text) {
  kx_char* value = nullptr;
  if (!IsTrue(reg_getstringW(key, Kx(name), &value, 0))) {
    // A failed call may still have handed over a buffer, which would leak if it were not released
    // here. *text is left as it was.
    if (value != nullptr) reg_free(value);
    return false;
  }
  *text = TakeLibraryText(value);
  return true;
}

}  // namespace

SubmissionSettings::~SubmissionSettings() {
  WipeString(&auth_name);
  WipeString(&auth_pass);
}

void LoadSubmissionSettings(SubmissionSettings* settings) {
  settings->smtp_server = kDefaultServer;
  // Wiped before the key is opened, so that a reused object can't keep an earlier account when the
  // key, the method or a value turns out to be missing.
  WipeString(&settings->auth_name);
  WipeString(&settings->auth_pass);

  // The client keeps its settings in the 64-bit view of the registry.
  std::uint32_t access = tvx::reg::kKeyRead;
  if (IsTrue(is64Bit())) access |= tvx::reg::kKeyWow64_64;
  tvx::reg::ScopedKey key;
  // A key that can't be opened is no error: the default server and an empty account stand.
  if (tvx::reg::OpenKey(tvx::reg::LocalMachine(), keys::kSubmit, access, &key) == tvx::reg::kOk) {
    const kx_hkey submit = key.get();
    std::u16string server;
    if (ReadLibraryString(submit, u"smtp_server", &server)) settings->smtp_server = server;
    std::uint32_t auth_method = 0;
    // With auth_method 0 or unreadable the account stays empty, even if a name and password are
    // stored.
    if (IsTrue(reg_getDWORDW(submit, Kx(u"auth_method"), &auth_method)) && auth_method != 0) {
      ReadLibraryString(submit, u"auth_name", &settings->auth_name);
      ReadLibraryString(submit, u"auth_pass", &settings->auth_pass);
    }
  }

  // The stored server may be empty or all blanks; trimming first makes both cases end up as the
  // default.
  settings->smtp_server = TrimSpaces(settings->smtp_server);
  if (settings->smtp_server.empty()) settings->smtp_server = kDefaultServer;
}

pugi::xml_node ExportVirusSubmission(pugi::xml_node on_demand_scanning) {
  const pugi::xml_node submission = AppendElement(on_demand_scanning, u"automatic_virus_submission");
  if (!submission) return {};

  std::uint32_t auto_submit = 0;
  {
    CRegistry key(true, /*read_only=*/true);
    if (key.Open(keys::kSubmit)) key.GetDword(u"auto_submit_heuristic", &auto_submit);
  }
  SubmissionSettings settings;
  LoadSubmissionSettings(&settings);

  WriteBooleanElement(submission, u"enabled", auto_submit != 0);
  WriteTextElement(submission, u"smtp_server", settings.smtp_server.c_str());
  WriteTextElement(submission, u"username", settings.auth_name.c_str(), /*encrypt=*/true);
  WriteTextElement(submission, u"password", settings.auth_pass.c_str(), /*encrypt=*/true);
  return submission;
}

int ImportVirusSubmission(pugi::xml_node automatic_virus_submission) {
  if (!automatic_virus_submission) return 1;
  CRegistry key(true, /*read_only=*/false);
  if (!key.Open(keys::kSubmit)) return 1;

  if (const pugi::xml_node element = FindChild(automatic_virus_submission, "enabled")) {
    std::uint32_t enabled = 0;
    ReadNumberElement(element, &enabled);
    key.SetDword(u"auto_submit_heuristic", enabled);
  }
  if (const pugi::xml_node element = FindChild(automatic_virus_submission, "smtp_server")) {
    std::u16string server;
    ReadTextElement(element, &server);
    const bool use_default = server.empty() || server == kDefaultServer;
    key.SetString(u"smtp_server", server.empty() ? kDefaultServer : server.c_str(), /*encrypt=*/false);
    key.SetDword(u"use_default", use_default ? 1 : 0);
  }
  // The account is stored as the file holds it (there is no decryption
  // here); the client's encrypting writer protects it at rest.
  if (const pugi::xml_node element = FindChild(automatic_virus_submission, "username")) {
    std::u16string name;
    ReadTextElement(element, &name);
    key.SetString(u"auth_name", name.c_str(), /*encrypt=*/true);
    key.SetDword(u"auth_method", 1);
    WipeString(&name);
  }
  if (const pugi::xml_node element = FindChild(automatic_virus_submission, "password")) {
    std::u16string password;
    ReadTextElement(element, &password);
    key.SetString(u"auth_pass", password.c_str(), /*encrypt=*/true);
    WipeString(&password);
  }
  return 1;
}

}  // namespace trevaux
