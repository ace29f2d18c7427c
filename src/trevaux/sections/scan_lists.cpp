#include "sections/scan_lists.h"

#include <new>

namespace trevaux {

bool SplitListText(std::u16string_view text, std::u16string* list) {
  try {
    list->clear();
    list->reserve(text.size() + 2);
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find(u',', start);
      if (end == std::u16string_view::npos) end = text.size();
      // Empty pieces are skipped, since an empty entry would end the list early: "a,,b" keeps a
      // and b.
      if (end > start) {
        list->append(text.substr(start, end - start));
        list->push_back(u'\0');
      }
      start = end + 1;
    }
    list->push_back(u'\0');
    return true;
  } catch (const std::bad_alloc&) {
    list->clear();
    return false;
  }
}

std::u16string JoinMultiString(const char16_t* list) {
  std::u16string joined;
  if (list == nullptr) return joined;
  for (const char16_t* entry = list; *entry != u'\0';) {
    const std::u16string_view piece(entry);
    if (!joined.empty()) joined.push_back(u',');
    joined.append(piece);
    // Steps over the entry and its null.
    entry += piece.size() + 1;
  }
  return joined;
}

}  // namespace trevaux
