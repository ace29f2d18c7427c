#include "products/conflict_policy.h"

#include <string>
#include <string_view>

#include "document/config_file.h"
#include "document/diagnostics.h"
#include "document/policy_words.h"
#include "document/text.h"
#include "document/values.h"
#include "products/enumeration.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

struct ConflictMessages {
  const char16_t* with_names;     // %s takes the product names
  const char16_t* without_names;  // logged as it stands
};

constexpr ConflictMessages kRealTimeMessages = {
    u"Third-Party AV (%s) is installed. To avoid conflicts, real-time AV will not be enabled.\n",
    u"Third-Party AV is installed. To avoid conflicts, real-time AV will not be enabled.\n"};
constexpr ConflictMessages kScheduledScanMessages = {
    u"Third-Party AV (%s) is installed. To avoid conflicts, scheduled AV scans will not be imported.\n",
    u"Third-Party AV is installed. To avoid conflicts, scheduled AV scans will not be imported.\n"};

// A null or unknown caller gets the real-time messages.
const ConflictMessages& MessagesFor(const char16_t* caller_name) {
  if (caller_name != nullptr && std::u16string_view(caller_name) == u"ImportScheduledTaskSettings") {
    return kScheduledScanMessages;
  }
  return kRealTimeMessages;
}

// Holds more than the blanks of its layout.
bool HasContent(pugi::xml_node element) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_pcdata) return true;
    for (const char* at = child.value(); *at != '\0'; ++at) {
      if (!IsBlank(*at)) return true;
    }
  }
  return false;
}

}  // namespace

std::int32_t ReadConflictPolicy(pugi::xml_node antivirus) {
  const pugi::xml_node element =
      FindChild(FindChild(antivirus, "real_time_protection"), "conflicting_rtp_action");
  if (!element) return kPolicyDisable;
  const char* text = ElementText(element);
  const std::u16string word = text != nullptr ? Utf8ToUtf16(text) : std::u16string();
  const std::int32_t policy = PolicyFromText(word);
  if (ChecksFile() && word != PolicyToText(policy)) {
    ReportFinding(element, FindingKind::kValueNotTaken,
                  text == nullptr && HasContent(element)
                      ? "no single text (a comment or another node beside it): read as disable"
                      : "\"" + std::string(text != nullptr ? text : "") +
                            "\" is not a conflict policy (disable, enable, always_enable): read as disable");
  }
  return policy >= kPolicyDisable && policy <= kPolicyAlwaysEnable ? policy : kPolicyDisable;
}

bool CheckThirdPartyConflict(const char16_t* caller_name, std::int32_t policy) {
  // A check judges the file, which goes to many machines: the products
  // installed on this one must not end a section before it is read.
  if (ChecksFile()) return false;
  if (caller_name == nullptr) caller_name = u"";
  if (policy == kPolicyAlwaysEnable) {
    LogInfoFmt(u"%ws(),RTP set to AlwaysEnabled, Do not call Enum3rdPartProgram()\n", caller_name);
    return false;
  }

  // Under the enable policy a product whose company name contains "Vellmar" is skipped as well;
  // under disable, "Vellmar Labs" would count as a conflict.
  const bool exclude_vellmar = policy == kPolicyEnable;
  char16_t* names = nullptr;
  const std::int32_t count = Enum3rdPartProgram(&names, exclude_vellmar);
  LogInfoFmt(u"%ws(), bExcludeVellmar: %d, rtpEnabledVal=%d Enum3rdPartProgram() returned %d\n", caller_name,
             exclude_vellmar ? 1 : 0, policy, count);

  const ConflictMessages& messages = MessagesFor(caller_name);
  if (count == 0) {
    if (names != nullptr) reg_free(names);
    return false;
  }
  // Products were counted, but the enumeration could not allocate the list of names; it is a
  // conflict all the same.
  if (names == nullptr) {
    LogInfo(messages.without_names);
    return true;
  }
  try {
    std::u16string listed(names);
    // Each name ends in CR LF, so products A and B are logged as "A, B, ".
    ReplaceAll(&listed, u"\r\n", u", ", true);
    LogInfoFmt(messages.with_names, listed.c_str());
  } catch (...) {
    // Without memory for the names text the line goes out without them.
    LogInfo(messages.without_names);
  }
  // The list belongs to this function, and both the normal and the exception path reach this
  // release.
  reg_free(names);
  return true;
}

}  // namespace trevaux
