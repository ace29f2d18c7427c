// Text conversions of the platform: the system's narrow code page for file
// paths, and UTF-8 for the configuration file's element names and texts.
#pragma once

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

}  // namespace tvx::cp
