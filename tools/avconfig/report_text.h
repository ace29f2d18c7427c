// The pieces of avconfig's reports that every command writes the same way.
#pragma once

#include <string>
#include <string_view>

namespace avconfig {

// text in double quotes, with a backslash before a quote or a backslash and
// control characters as \u00XX: plain for a person and a valid JSON string.
std::string QuotedText(std::string_view text);

// A log record or a line read without the line end it came with.
std::string_view WithoutLineEnd(std::string_view line);

}  // namespace avconfig
