/*
 * Maps policy numbers to words and back by searching one table that both directions share.
 */
#include "document/policy_words.h"

namespace trevaux {
namespace {

struct PolicyWord {
  std::int32_t number;
  std::u16string_view word;
};

constexpr PolicyWord kPolicyWords[] = {
    {kPolicyDisable, u"disable"},
    {kPolicyEnable, u"enable"},
    {kPolicyAlwaysEnable, u"always_enable"},
};

}  // namespace

std::int32_t PolicyFromText(std::u16string_view text) {
  for (const PolicyWord& entry : kPolicyWords) {
    if (entry.word == text) return entry.number;
  }
  return kPolicyDisable;
}

const char16_t* PolicyToText(std::int32_t number) {
  for (const PolicyWord& entry : kPolicyWords) {
    // data() serves as a C string because each word in the table views a whole literal, terminator
    // included.
    if (entry.number == number) return entry.word.data();
  }
  return u"disable";
}

}  // namespace trevaux
