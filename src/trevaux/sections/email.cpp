// The "email" element: mail protocols and clients scanned, worm and heuristic
// detection, MIME scanning. Registry values only, no settings record.
#include <cstdint>

#include "document/config_file.h"
#include "document/values.h"
#include "sections/sections.h"
#include "storage/keys.h"
#include "storage/registry.h"

namespace trevaux {
namespace {

// The values of the email key, in the order import writes them.
constexpr ValueBinding kEmailValues[] = {
    {nullptr, "smtp", u"scan_smtp", BindingKind::kBoolean},
    {nullptr, "pop3", u"scan_pop3", BindingKind::kBoolean},
    {nullptr, "outlook", u"scan_outlook", BindingKind::kBoolean},
    {nullptr, "imap", u"scan_imap", BindingKind::kBoolean},
    {"wormdetection", "enabled", u"scan_worm", BindingKind::kBoolean},
    {"wormdetection", "action", u"scan_worm_action", BindingKind::kNumber},
    {"heuristic_scanning", "enabled", u"scan_heuristics", BindingKind::kBoolean},
    {"heuristic_scanning", "action", u"HeuristicScanningAction", BindingKind::kNumber},
};

// Opens an existing key only, so a scanner whose key does not open is skipped without an error and
// its mime_scan is not written. ImportEmailSettings calls this once per scanner, which lets one
// store succeed when the other key is missing.
void WriteMimeScan(const char16_t* key_path, std::uint32_t value) {
  CRegistry key(true, /*read_only=*/false);
  if (key.Open(key_path)) key.SetDword(u"mime_scan", value);
}

}  // namespace

// Gathers the values first and appends the elements afterwards, so the elements up to
// "heuristic_scanning" appear whether or not the email key opens. Gives back the empty node when
// "email" cannot be appended.
pugi::xml_node ExportEmailSettings(pugi::xml_node antivirus) {
  const pugi::xml_node email = AppendElement(antivirus, u"email");
  if (!email) return email;

  // These zeros are what is exported when the email key does not open: every switch off and both
  // actions 0.
  std::uint32_t smtp = 0, pop3 = 0, outlook = 0, worm = 0, worm_action = 0, heuristics = 0,
                heuristic_action = 0;
  {
    CRegistry key(true, /*read_only=*/true);
    if (key.Open(keys::kEmail)) {
      key.GetDword(u"scan_smtp", &smtp);
      key.GetDword(u"scan_pop3", &pop3);
      key.GetDword(u"scan_outlook", &outlook);
      key.GetDword(u"scan_worm", &worm);
      key.GetDword(u"scan_worm_action", &worm_action);
      key.GetDword(u"scan_heuristics", &heuristics);
      key.GetDword(u"HeuristicScanningAction", &heuristic_action);
    }
  }

  WriteBooleanElement(email, u"smtp", smtp != 0);
  WriteBooleanElement(email, u"pop3", pop3 != 0);
  WriteBooleanElement(email, u"outlook", outlook != 0);
  const pugi::xml_node worm_detection = AppendElement(email, u"wormdetection");
  WriteBooleanElement(worm_detection, u"enabled", worm != 0);
  WriteNumberElement(worm_detection, u"action", worm_action);
  const pugi::xml_node heuristic_scanning = AppendElement(email, u"heuristic_scanning");
  WriteBooleanElement(heuristic_scanning, u"enabled", heuristics != 0);
  WriteNumberElement(heuristic_scanning, u"action", heuristic_action);

  // MIME scanning is kept in the scanners' keys, not in the email key. Export takes the on-demand
  // scanner's value. When that key does not open, "mime_scanning" is left out instead of being
  // written as off, and importing such a file leaves mime_scan in both keys as it was.
  CRegistry on_demand(true, /*read_only=*/true);
  if (on_demand.Open(keys::kAv)) {
    std::uint32_t mime_scan = 0;
    on_demand.GetDword(u"mime_scan", &mime_scan);
    WriteBooleanElement(AppendElement(email, u"mime_scanning"), u"enabled", mime_scan != 0);
  }
  return email;
}

// Returns 1 on every path, so the result does not tell whether anything was stored.
int ImportEmailSettings(pugi::xml_node antivirus) {
  if (!antivirus) return 1;
  const pugi::xml_node email = FindChild(antivirus, "email");
  {
    CRegistry key(true, /*read_only=*/false);
    // Without an email key the bound values are dropped, but the MIME step below still runs
    // because it writes to other keys.
    if (key.Open(keys::kEmail)) ImportBindings(key, email, kEmailValues);
  }

  // Both scanners take MIME scanning from the one element.
  if (const pugi::xml_node mime = FindChild(FindChild(email, "mime_scanning"), "enabled")) {
    std::uint32_t value = 0;
    ReadNumberElement(mime, &value);
    WriteMimeScan(keys::kAv, value);
    WriteMimeScan(keys::kFmon, value);
  }
  return 1;
}

}  // namespace trevaux
