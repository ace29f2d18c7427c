// Text conversions of the platform: the system's narrow code page for file
// paths, and UTF-8 for the configuration file's element names and texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tvx::cp {

// The narrow form of a path, as the platform's file functions take it (the
// ANSI code page on Windows, UTF-8 elsewhere). False when the text cannot be
// converted; out is then untouched.
bool PathToNarrow(std::u16string_view path, std::string* out);

// Code page 65001 without flags: what does not convert becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// What does not convert becomes this.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step of UTF-8 decoding: the code point at the start of bytes and the
// number of bytes it takes. The length is 0 when the bytes there are not
// well-formed UTF-8: a byte that cannot lead, a continuation byte missing or
// cut off, an overlong form, a surrogate, or beyond U+10FFFF.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 0;
};
Utf8Step DecodeUtf8(std::string_view bytes);

// The UTF-16 form of a code point up to U+10FFFF into units: one unit, or a
// surrogate pair. Returns how many units it wrote.
std::size_t EncodeUtf16(char32_t code_point, char16_t units[2]);
// Appends the UTF-8 form of a code point up to U+10FFFF to out.
void AppendUtf8(char32_t code_point, std::string* out);

}  // namespace tvx::cp
