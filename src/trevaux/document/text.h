// Small, exact text operations on UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace trevaux {

// Blank, line feed, carriage return and tab.
inline constexpr std::u16string_view kTrimSet = u" \n\r\t";

// One of kTrimSet, the white space of the configuration file: a code unit of
// UTF-8, UTF-16 or UTF-32 (a byte of UTF-8 read as a signed char never is).
constexpr bool IsBlank(char32_t unit) { return unit == ' ' || unit == '\t' || unit == '\r' || unit == '\n'; }

// A to Z become a to z; every other code unit stays.
constexpr char16_t AsciiLower(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}
std::u16string ToLowerCopy(std::u16string_view text);
// Equal but for the case of A to Z.
constexpr bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}
// Replaces every occurrence of from by to in text; the inserted text is never
// searched again. Without case_sensitive, A to Z match a to z. Returns the
// number of replacements; 0 and no change for a null or empty from, or a null
// to.
int ReplaceAll(std::u16string* text, const char16_t* from, const char16_t* to, bool case_sensitive);
std::u16string TrimLeft(std::u16string_view text, std::u16string_view set);
std::u16string TrimRight(std::u16string_view text, std::u16string_view set);
std::u16string Trim(std::u16string_view text);

}  // namespace trevaux
