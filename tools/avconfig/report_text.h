// The pieces of avconfig's reports that every command writes the same way.
#pragma once

#include <string>
#include <string_view>

namespace avconfig {

// text in double quotes, with a backslash before a quote or a backslash and
// control characters as \u00XX: plain for a person and a valid JSON string.
std::string QuotedText(std::string_view text);

// text without the characters of trailing at its end.
std::string_view TrimEnd(std::string_view text, std::string_view trailing);
// A log record or a line read without the line end it came with.
inline std::string_view WithoutLineEnd(std::string_view line) { return TrimEnd(line, "\r\n"); }

}  // namespace avconfig
