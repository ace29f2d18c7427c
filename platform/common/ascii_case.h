// Names compared without regard to the case of ASCII letters, as the
// registry, the .reg form and the emulated services compare the names they
// know (all ASCII); every other code unit compares as it is.
#pragma once

#include <string>
#include <string_view>

namespace tvx {

constexpr char16_t AsciiUpper(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

constexpr bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

constexpr bool StartsWithIgnoringAsciiCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// a to z become A to Z in place.
inline void AsciiUpperInPlace(std::u16string* text) {
  for (char16_t& unit : *text) unit = AsciiUpper(unit);
}

}  // namespace tvx
