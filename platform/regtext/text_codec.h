// The text encodings a .reg file comes in.
#pragma once

#include <string>
#include <string_view>

namespace tvx::regtext {

// Strict: false at the first byte that is not well-formed UTF-8 (offset set).
bool Utf8ToUtf16(std::string_view bytes, std::u16string* text, std::size_t* bad_offset);
// Lone surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// The Windows-1252 code page; the five bytes it leaves undefined map to the
// control characters of the same number, as Windows maps them.
std::u16string Windows1252ToUtf16(std::string_view bytes);

}  // namespace tvx::regtext
