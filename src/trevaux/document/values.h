// How a value of each kind becomes the text of its element and back.
//
// Kinds: boolean ("1"/"0"), number (unsigned decimal; "0x" reads hex),
// text (UTF-8 in the file), encrypted text ("EncX " and upper-case hex),
// time, date and list (formatted by their sections).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <string_view>

#include "document/diagnostics.h"

namespace trevaux {

class CRegistry;

// Appends an element name holding value as its only text, as the last child of
// parent, and returns it. A null value is written as empty. With encrypt the
// text is encrypted with the run's pass phrase; when that fails nothing is
// appended. Returns a null node when nothing was appended.
pugi::xml_node WriteTextElement(pugi::xml_node parent, const char16_t* name, const char16_t* value,
                                bool encrypt = false);
pugi::xml_node WriteNumberElement(pugi::xml_node parent, const char16_t* name, std::uint32_t number);
pugi::xml_node WriteBooleanElement(pugi::xml_node parent, const char16_t* name, bool value);
// Appends an empty element to be filled by the caller.
pugi::xml_node AppendElement(pugi::xml_node parent, const char16_t* name);

// Both text readers pass over character data made only of blanks (space,
// tab, CR, LF), wherever it stands: it lays the file out and holds no value.
// Other text is returned exactly as written, blanks around it included; a
// CDATA section is text whatever it holds.
//
// The element's text when its only child is a text node, else null.
const char* ElementText(pugi::xml_node element);
// The element's text when its first child is a text node, whatever follows
// it; else null.
const char* FirstChildText(pugi::xml_node element);

// 1 when the element's content is a single text node; then *value becomes 1
// for "1" and 0 for "0" (without regard to case); any other text leaves it.
int ReadBooleanElement(pugi::xml_node element, std::uint32_t* value);
// 0 for a null element, else 1; *value is 0, then the number read.
int ReadNumberElement(pugi::xml_node element, std::uint32_t* value);
// 1; *text is emptied, then set from the element's text.
int ReadTextElement(pugi::xml_node element, std::u16string* text);

// How the text of a bound element becomes the value stored for it.
enum class BindingKind {
  kBoolean,        // as ReadBooleanElement, from 0: any other text stores 0
  kBooleanIfText,  // the same, but nothing is stored without a single text
  kNumber,         // as ReadNumberElement, stored as at most the limit
};

inline constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;

// One element of a section and the 32-bit value it is stored in: element is
// a child of the section, or of the section's child container when that is
// not null. The value goes to value_name of the key that the section opens,
// when it is not null, and then to store, when that is not null (a settings
// record or another store of the settings library).
struct ValueBinding {
  const char* container;
  const char* element;
  const char16_t* value_name;
  BindingKind kind;
  std::uint32_t limit = kNoLimit;
  void (*store)(std::uint32_t value) = nullptr;
};

// One table of the parts in their order, for sections that share a part.
template <std::size_t... Lengths>
constexpr auto JoinBindings(const ValueBinding (&... parts)[Lengths]) {
  std::array<ValueBinding, (Lengths + ...)> table{};
  auto at = table.begin();
  ((at = std::copy(std::begin(parts), std::end(parts), at)), ...);
  return table;
}

// The value of the binding's element in section into *value. False when the
// element is absent or, for kBooleanIfText, holds no single text: then
// nothing is to be stored. A number above the limit becomes the limit, and a
// check hears of it.
bool ReadBoundValue(pugi::xml_node section, const ValueBinding& binding, std::uint32_t* value);

// Each binding in the table's order whose element is present stores its
// value; an absent element leaves its value alone. key is the open key of the
// section's values.
void ImportBindings(CRegistry& key, pugi::xml_node section, std::span<const ValueBinding> bindings);

// The number kind's reading of a text: a text that starts with "0x" is read
// by strtoul in base 16, any other in base 10 (tvx/readings.h). reading, when
// given, tells how the text was read.
std::uint32_t ParseNumberText(const char* text, NumberReading* reading = nullptr);

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Appends to text the numbers bit + 1 of the set bits 0 to 6 of mask, joined
// by separator.
void FormatDayList(std::uint32_t mask, const char16_t* separator, std::u16string* text);

// printf formatting into UTF-16 ("%u", "%02d:%02d", ...); the text grows as
// needed.
std::u16string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace trevaux
