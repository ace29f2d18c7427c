#include "names.h"

#include <locale.h>
#include <wctype.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "ascii_case.h"

namespace tvx::store {
namespace {

// The case table of the C.UTF-8 locale, held in a locale object of our own so
// that the host's global locale (setlocale) plays no part.
locale_t CaseLocale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t found = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return found;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return locale;
}

char32_t Upper(char32_t c) {
  if (c < 0x80) return AsciiUpper(static_cast<char16_t>(c));
  const locale_t locale = CaseLocale();
  if (locale == nullptr) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendBigEndian(std::string* out, char16_t unit) {
  out->push_back(static_cast<char>(unit >> 8));
  out->push_back(static_cast<char>(unit & 0xFF));
}

}  // namespace

std::string UpperNameKey(std::u16string_view name) {
  std::string out;
  UpperNameKeyInto(name, &out);
  return out;
}

void UpperNameKeyInto(std::u16string_view name, std::string* out) {
  // Names are mostly ASCII: those are written straight into place, four code
  // units at a time where the platform orders bytes as the key does not.
  out->resize(name.size() * 2);
  char* bytes = out->data();
  std::size_t ascii = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kHighBits = 0xFF80FF80FF80FF80u;
    constexpr std::uint64_t kLowBytes = 0x00FF00FF00FF00FFu;
    for (; ascii + 4 <= name.size(); ascii += 4) {
      std::uint64_t units = 0;
      std::memcpy(&units, name.data() + ascii, sizeof units);
      if ((units & kHighBits) != 0) break;
      // Each unit is below 0x80, so adding to it never carries into the
      // next: bit 7 of unit + 0x1F is set from 'a' on, of unit + 0x05 from
      // one past 'z' on.
      const std::uint64_t lower =
          (units + 0x001F001F001F001Fu) & ~(units + 0x0005000500050005u) & 0x0080008000800080u;
      units -= lower >> 2;  // 0x20 for each lower-case letter
      units = ((units & kLowBytes) << 8) | ((units >> 8) & kLowBytes);
      std::memcpy(bytes + 2 * ascii, &units, sizeof units);
    }
  }
  for (; ascii < name.size() && name[ascii] < 0x80; ++ascii) {
    const char16_t unit = name[ascii];
    bytes[2 * ascii] = '\0';
    bytes[2 * ascii + 1] = static_cast<char>(AsciiUpper(unit));
  }
  if (ascii == name.size()) return;
  out->resize(2 * ascii);
  for (std::size_t i = ascii; i < name.size(); ++i) {
    const char16_t unit = name[i];
    if (IsHighSurrogate(unit) && i + 1 < name.size() && IsLowSurrogate(name[i + 1])) {
      // A pair is one letter; its upper case counts only when it is again a
      // pair, so that the name keeps its length in code units.
      const char32_t c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      char32_t upper = Upper(c);
      if (upper < 0x10000 || upper > 0x10FFFF) upper = c;
      AppendBigEndian(out, static_cast<char16_t>(0xD800 + ((upper - 0x10000) >> 10)));
      AppendBigEndian(out, static_cast<char16_t>(0xDC00 + ((upper - 0x10000) & 0x3FF)));
      ++i;
      continue;
    }
    char32_t upper = Upper(unit);
    // Lone surrogates stay as they are; so does a letter whose upper case
    // would need a pair.
    if (upper > 0xFFFF || (upper >= 0xD800 && upper <= 0xDFFF)) upper = unit;
    AppendBigEndian(out, static_cast<char16_t>(upper));
  }
}

std::string NameBytes(std::u16string_view name) {
  std::string out;
  out.reserve(name.size() * 2);
  for (char16_t unit : name) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

std::u16string NameFromBytes(const void* bytes, int size) {
  std::u16string out;
  if (bytes == nullptr || size <= 0) return out;
  const auto* p = static_cast<const unsigned char*>(bytes);
  out.resize(static_cast<std::size_t>(size) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  }
  return out;
}

}  // namespace tvx::store
