// Whether import may switch on what would clash with another vendor's
// antivirus product.
#pragma once

#include <cstdint>
#include <pugixml.hpp>

namespace trevaux {

// The policy of antivirus/real_time_protection/conflicting_rtp_action; 1 when
// missing or not recognised.
std::int32_t ReadConflictPolicy(pugi::xml_node antivirus);

// Runs the check for caller_name ("ImportRealTimeScanSettings" or
// "ImportScheduledTaskSettings") and logs what it found, the caller's conflict
// message included. True on a conflict.
bool CheckThirdPartyConflict(const char16_t* caller_name, std::int32_t policy);

}  // namespace trevaux
