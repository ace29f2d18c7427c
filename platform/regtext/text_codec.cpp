/*
 * Stateless conversions to and from UTF-16: decoding UTF-8 can fail and then reports where, while
 * the other two directions accept any input and substitute or map what has no direct equivalent.
 */
#include "text_codec.h"

#include <tvx/codepage.h>

#include <cstdint>

namespace tvx::regtext {

bool Utf8ToUtf16(std::string_view bytes, std::u16string* text, std::size_t* bad_offset) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const cp::Utf8Step step = cp::DecodeUtf8(bytes.substr(i));
    // A zero length marks malformed input; returning here leaves text untouched and keeps the loop
    // from standing still.
    if (step.length == 0) {
      *bad_offset = i;
      return false;
    }
    char16_t units[2];
    out.append(units, cp::EncodeUtf16(step.code_point, units));
    i += step.length;
  }
  *text = std::move(out);
  return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = cp::kReplacementCharacter;
    }
    cp::AppendUtf8(c, &out);
  }
  return out;
}

std::u16string Windows1252ToUtf16(std::string_view bytes) {
  static constexpr char16_t kHighControls[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
  };
  std::u16string out;
  out.reserve(bytes.size());
  for (char byte : bytes) {
    // Where char is signed, byte 0x80 would be negative and miss the range test; unsigned, it
    // picks entry 0, U+20AC.
    const auto b = static_cast<unsigned char>(byte);
    out.push_back(b >= 0x80 && b <= 0x9F ? kHighControls[b - 0x80] : static_cast<char16_t>(b));
  }
  return out;
}

}  // namespace tvx::regtext
