#include "document/values.h"

#include <tvx/codepage.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/wipe.h"
#include "document/config_file.h"
#include "document/diagnostics.h"
#include "document/text.h"
#include "frame/run_context.h"
#include "storage/registry.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

// Limits the encrypted bytes, not the hex digits: 1024 bytes become 2048 digits behind the prefix.
constexpr std::uint32_t kEncryptedCapacity = 1024;
constexpr char kEncryptedPrefix[] = "EncX ";

bool IsText(pugi::xml_node node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Character data of blanks only, which the file keeps for its layout.
bool IsLayout(pugi::xml_node node) {
  if (node.type() != pugi::node_pcdata) return false;
  // An empty character-data node passes this loop untested and so counts as layout.
  for (const char* at = node.value(); *at != '\0'; ++at) {
    if (!IsBlank(*at)) return false;
  }
  return true;
}

// The first and the last child that is not layout; null when there is none.
pugi::xml_node FirstContentChild(pugi::xml_node element) {
  pugi::xml_node child = element.first_child();
  while (child && IsLayout(child)) child = child.next_sibling();
  return child;
}

pugi::xml_node LastContentChild(pugi::xml_node element) {
  pugi::xml_node child = element.last_child();
  while (child && IsLayout(child)) child = child.previous_sibling();
  return child;
}

// The value or nothing: the encrypted form, or a null result when encryption
// fails (the plain text must never reach the file).
bool EncryptForFile(std::string* text) {
  std::vector<std::uint8_t> output(kEncryptedCapacity);
  std::uint32_t length = kEncryptedCapacity;
  const std::int32_t result = encrypt_buffer(reinterpret_cast<const std::uint8_t*>(text->data()),
                                             static_cast<std::uint32_t>(text->size()), output.data(), &length,
                                             Kx(run_context.pass_phrase));
  // Wiped before the result is looked at, so that the plain text is gone after a failure as well.
  WipeString(text);
  // length is set by the call and bounds the loop over output, so a value above the buffer's size
  // is refused.
  if (result != 0 || length > kEncryptedCapacity) return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encrypted = kEncryptedPrefix;
  encrypted.reserve(sizeof kEncryptedPrefix + 2 * length);
  for (std::uint32_t i = 0; i < length; ++i) {
    // The high half comes first: the byte 0x3A becomes "3A".
    encrypted.push_back(kHex[output[i] >> 4]);
    encrypted.push_back(kHex[output[i] & 0xF]);
  }
  *text = std::move(encrypted);
  return true;
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) { return tvx::cp::Utf16ToUtf8(text); }
std::u16string Utf8ToUtf16(std::string_view text) { return tvx::cp::Utf8ToUtf16(text); }

pugi::xml_node AppendElement(pugi::xml_node parent, const char16_t* name) {
  if (!parent || name == nullptr) return {};
  return parent.append_child(Utf16ToUtf8(name).c_str());
}

pugi::xml_node WriteTextElement(pugi::xml_node parent, const char16_t* name, const char16_t* value,
                                bool encrypt) {
  if (name == nullptr || !parent) return {};
  std::string text = Utf16ToUtf8(value == nullptr ? std::u16string_view() : std::u16string_view(value));
  // Encryption comes before append_child, so its failure leaves parent as it was. An empty value
  // is encrypted too, and its element then holds at least the prefix.
  if (encrypt && !EncryptForFile(&text)) return {};
  pugi::xml_node element = parent.append_child(Utf16ToUtf8(name).c_str());
  if (!element) return {};
  // An empty text gets no text node; ElementText returns null for such an element and
  // ReadTextElement turns that back into an empty string. When the text node cannot be filled, the
  // half-built element is taken out again.
  if (!text.empty() && !element.append_child(pugi::node_pcdata).set_value(text.c_str())) {
    parent.remove_child(element);
    return {};
  }
  return element;
}

pugi::xml_node WriteNumberElement(pugi::xml_node parent, const char16_t* name, std::uint32_t number) {
  return WriteTextElement(parent, name, FormatText("%u", number).c_str());
}

pugi::xml_node WriteBooleanElement(pugi::xml_node parent, const char16_t* name, bool value) {
  return WriteTextElement(parent, name, value ? u"1" : u"0");
}

const char* ElementText(pugi::xml_node element) {
  if (!element) return nullptr;
  // Noted before the content is examined, so an element whose text is refused is noted too.
  NoteRead(element);
  const pugi::xml_node first = FirstContentChild(element);
  // First and last are the same node only when there is exactly one content child. A text followed
  // by an element gives null here, while FirstChildText accepts it.
  if (!first || first != LastContentChild(element) || !IsText(first)) return nullptr;
  return first.value();
}

// What a node that is not text is, for a person.
std::string NodeWords(pugi::xml_node node) {
  switch (node.type()) {
    case pugi::node_comment:
      return "a comment";
    case pugi::node_pi:
      return "a processing instruction";
    case pugi::node_element:
      return "an element <" + std::string(node.name()) + ">";
    default:
      return "another node";
  }
}

// For a check: the texts of element that a reader of its first text passes
// over, because they come after something else.
void ReportTextsNotFirst(pugi::xml_node element, pugi::xml_node first) {
  if (!ChecksFile() || !first) return;
  pugi::xml_node before = IsText(first) ? pugi::xml_node() : first;
  for (pugi::xml_node child = first.next_sibling(); child; child = child.next_sibling()) {
    if (IsLayout(child)) continue;
    if (!IsText(child)) {
      if (!before) before = child;
      continue;
    }
    const std::string text = "\"" + std::string(child.value()) + "\"";
    const std::string what = before ? NodeWords(before) : std::string("the first text");
    if (IsText(first)) {
      ReportFinding(element, FindingKind::kValueNotTaken,
                    "the text " + text + " after " + what +
                        " is not read: the import takes only the first text \"" + first.value() + "\"");
    } else {
      ReportFinding(element, FindingKind::kValueNotTaken,
                    "the text " + text + " comes after " + what +
                        ": the import reads a text only when it comes first, so it finds no text here");
    }
    return;
  }
}

const char* FirstChildText(pugi::xml_node element) {
  if (!element) return nullptr;
  NoteRead(element);
  const pugi::xml_node first = FirstContentChild(element);
  ReportTextsNotFirst(element, first);
  return IsText(first) ? first.value() : nullptr;
}

int ReadBooleanElement(pugi::xml_node element, std::uint32_t* value) {
  const char* text = ElementText(element);
  if (text == nullptr) {
    ReportFinding(element, FindingKind::kValueNotTaken,
                  "no single text: not read as a boolean (\"1\" or \"0\")");
    return 0;
  }
  if (std::strcmp(text, "1") == 0) *value = 1;
  if (std::strcmp(text, "0") == 0) *value = 0;
  if (ChecksFile() && std::strcmp(text, "1") != 0 && std::strcmp(text, "0") != 0) {
    ReportFinding(element, FindingKind::kValueNotTaken,
                  "\"" + std::string(text) + "\" is not a boolean (\"1\" or \"0\"): read as " +
                      std::to_string(*value) + ", the value it started from");
  }
  return 1;
}

int ReadNumberElement(pugi::xml_node element, std::uint32_t* value) {
  if (!element) return 0;
  *value = 0;
  // An element without a single text also returns 1, with the number 0, so an empty element that
  // is present replaces a stored value by 0.
  if (const char* text = ElementText(element)) {
    NumberReading reading;
    *value = ParseNumberText(text, &reading);
    ReportNumberReading(element, text, reading, *value);
  } else {
    ReportFinding(element, FindingKind::kValueNotTaken, "no single text: read as the number 0");
  }
  return 1;
}

int ReadTextElement(pugi::xml_node element, std::u16string* text) {
  text->clear();
  if (const char* value = ElementText(element)) {
    *text = Utf8ToUtf16(value);
  } else if (FirstContentChild(element)) {
    // An empty element is the empty text as written; one whose text stands
    // beside a comment or an element is read as empty all the same.
    ReportFinding(element, FindingKind::kValueNotTaken,
                  "no single text (a comment or another node beside it): read as the empty text");
  }
  return 1;
}

bool ReadBoundValue(pugi::xml_node section, const ValueBinding& binding, std::uint32_t* value) {
  const pugi::xml_node parent =
      binding.container == nullptr ? section : FindChild(section, binding.container);
  const pugi::xml_node element = FindChild(parent, binding.element);
  if (!element) return false;
  *value = 0;
  switch (binding.kind) {
    case BindingKind::kBoolean:
      // The result is dropped here, so an element without a single text stores 0; kBooleanIfText
      // uses the result to store nothing instead.
      ReadBooleanElement(element, value);
      return true;
    case BindingKind::kBooleanIfText:
      return ReadBooleanElement(element, value) != 0;
    case BindingKind::kNumber:
      ReadNumberElement(element, value);
      // With a limit of 100, 250 is stored as 100. kNoLimit is the largest 32-bit value, so no
      // number exceeds it.
      if (*value > binding.limit) {
        ReportFinding(element, FindingKind::kValueNotTaken,
                      std::to_string(*value) + " is above " + std::to_string(binding.limit) + ": stored as " +
                          std::to_string(binding.limit));
        *value = binding.limit;
      }
      return true;
  }
  return false;
}

void ImportBindings(CRegistry& key, pugi::xml_node section, std::span<const ValueBinding> bindings) {
  for (const ValueBinding& binding : bindings) {
    std::uint32_t value = 0;
    if (!ReadBoundValue(section, binding, &value)) continue;
    if (binding.value_name != nullptr) key.SetDword(binding.value_name, value);
    if (binding.store != nullptr) binding.store(value);
  }
}

// text[1] is looked at only after text[0] matched, so an empty text is not read past its
// terminator. "0x1F" gives 31, "0X1F" is read in base 10 and stops at the X with 0, and "010" is
// 10, not octal.
std::uint32_t ParseNumberText(const char* text, NumberReading* reading) {
  // The file's own rule picks the base; the C runtime does the rest.
  const int base = text[0] == '0' && text[1] == 'x' ? 16 : 10;
  return tvx::rd::Strtoul(text, base, reading);
}

// The mask 0x05 has bits 0 and 2 set and, with the separator ",", gives "1,3" in an empty text.
void FormatDayList(std::uint32_t mask, const char16_t* separator, std::u16string* text) {
  for (std::uint32_t bit = 0; bit < 7; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    // The test is on the whole text, so one that already holds something gets a separator before
    // the first number too.
    if (!text->empty() && separator != nullptr) text->append(separator);
    text->push_back(static_cast<char16_t>(u'1' + bit));
  }
}

std::u16string FormatText(const char* format, ...) {
  std::vector<char> buffer(256);
  for (;;) {
    va_list arguments;
    // The argument list is started anew on each pass, since vsnprintf uses it up.
    va_start(arguments, format);
    const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    va_end(arguments);
    if (needed < 0) return {};
    // needed leaves out the terminator, so a text of exactly 256 bytes does not fit the first
    // buffer and is formatted again with 512.
    if (static_cast<std::size_t>(needed) < buffer.size()) {
      return Utf8ToUtf16(std::string_view(buffer.data(), static_cast<std::size_t>(needed)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace trevaux
