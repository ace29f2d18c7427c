// The multi-string form in which the settings library hands scan lists over:
// entries one after another, each ended by a NUL, and one more NUL after the
// last. An empty list is a single NUL.
#pragma once

#include <string>
#include <string_view>

namespace trevaux {

// The pieces of text cut at every ",", empty pieces dropped, nothing else
// changed, as a multi-string (the final NUL included in *list). False when
// memory runs out.
bool SplitListText(std::u16string_view text, std::u16string* list);

// The entries of a multi-string joined with ","; a null list gives an empty
// text.
std::u16string JoinMultiString(const char16_t* list);

}  // namespace trevaux
