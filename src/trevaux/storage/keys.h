// Registry keys of the client, all under HKEY_LOCAL_MACHINE.
#pragma once

namespace trevaux::keys {

// These paths start at the root, so a CRegistry must open one before any other key: once a key is
// current, Open looks for the path below that key.
inline constexpr char16_t kProduct[] = u"software\\Vellmar\\Sentrova";
inline constexpr char16_t kAv[] = u"software\\Vellmar\\Sentrova\\KX_AV";
inline constexpr char16_t kAvLocalConfig[] = u"software\\Vellmar\\Sentrova\\KX_AV\\LocalConfig";
inline constexpr char16_t kFmon[] = u"software\\Vellmar\\Sentrova\\KX_FMON";
inline constexpr char16_t kEmail[] = u"software\\Vellmar\\Sentrova\\KX_EMAIL";
inline constexpr char16_t kSubmit[] = u"software\\Vellmar\\Sentrova\\KX_SUBMIT";
inline constexpr char16_t kScheduler[] = u"software\\Vellmar\\Sentrova\\KX_Scheduler";

}  // namespace trevaux::keys
