/*
 * Quoting builds a new string byte by byte; trimming returns a view into the caller's characters.
 */
#include "report_text.h"

#include <cstdio>

namespace avconfig {

std::string QuotedText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, UTF-8 bytes are negative and would pass the control-character test.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string_view TrimEnd(std::string_view text, std::string_view trailing) {
  const std::size_t last = text.find_last_not_of(trailing);
  // With "\r\n" trailing, "ab\r\n" gives last = 1, keeping two characters.
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

}  // namespace avconfig
