/*
 * Lowers, replaces and trims UTF-16 text one code unit at a time, independent of any locale. Only
 * A to Z change case, so lowering never alters a length, which ReplaceAll relies on.
 */
#include "document/text.h"

namespace trevaux {

std::u16string ToLowerCopy(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& unit : lower) unit = AsciiLower(unit);
  return lower;
}

int ReplaceAll(std::u16string* text, const char16_t* from, const char16_t* to, bool case_sensitive) {
  if (text == nullptr || from == nullptr || to == nullptr || *from == u'\0') return 0;
  const std::u16string_view replacement(to);
  std::u16string working = case_sensitive ? *text : ToLowerCopy(*text);
  const std::u16string pattern = case_sensitive ? std::u16string(from) : ToLowerCopy(from);
  // Both texts take the same replacements at the same places, so positions
  // found in the working copy hold in the text.
  int count = 0;
  // Searching resumes behind the inserted text, so the loop ends even when to contains from:
  // replacing "a" by "aa" in "aba" gives "aabaa" and a count of 2.
  for (std::size_t at = working.find(pattern); at != std::u16string::npos;
       at = working.find(pattern, at + replacement.size())) {
    working.replace(at, pattern.size(), replacement);
    text->replace(at, pattern.size(), replacement);
    ++count;
  }
  return count;
}

std::u16string TrimLeft(std::u16string_view text, std::u16string_view set) {
  const std::size_t first = text.find_first_not_of(set);
  // Text made up entirely of characters from set, or empty text, gives an empty string.
  return first == std::u16string_view::npos ? std::u16string() : std::u16string(text.substr(first));
}

std::u16string TrimRight(std::u16string_view text, std::u16string_view set) {
  const std::size_t last = text.find_last_not_of(set);
  return last == std::u16string_view::npos ? std::u16string() : std::u16string(text.substr(0, last + 1));
}

std::u16string Trim(std::u16string_view text) { return TrimLeft(TrimRight(text, kTrimSet), kTrimSet); }

}  // namespace trevaux
