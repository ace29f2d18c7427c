// The conflict-policy words of the configuration file.
#pragma once

#include <cstdint>
#include <string_view>

namespace trevaux {

enum ConflictPolicy : std::int32_t {
  kPolicyDisable = 1,
  kPolicyEnable = 2,
  kPolicyAlwaysEnable = 3,
};

// Exact, case-sensitive match of the whole word; 1 when none matches.
std::int32_t PolicyFromText(std::u16string_view text);
// "disable" for a number without a word.
const char16_t* PolicyToText(std::int32_t number);

}  // namespace trevaux
