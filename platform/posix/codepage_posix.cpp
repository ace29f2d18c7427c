// Text conversions on builds without Windows code pages: the narrow form of a
// path is UTF-8, and UTF-8 conversion replaces what does not convert by
// U+FFFD, as code page 65001 does.
#include <tvx/codepage.h>

#include <cstdint>

namespace tvx::cp {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Picks the shortest form that holds the code point. U+20AC takes the three-byte branch: 0xE0|2,
// 0x80|2 and 0x80|0x2C give E2 82 AC. Callers pass at most 0x10FFFF, which the four-byte form
// covers.
void AppendUtf8(char32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

void AppendUtf16(char32_t code_point, std::u16string* out) {
  if (code_point < 0x10000) {
    out->push_back(static_cast<char16_t>(code_point));
  } else {
    // U+1F600 becomes 0xF600 here; its upper ten bits (0x3D) give D83D and its lower ten (0x200)
    // give DE00.
    code_point -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
  }
}

// Walks UTF-16; unpaired surrogates are reported as invalid.
template <typename Sink>
bool ForEachCodePoint(std::u16string_view text, Sink sink) {
  bool all_valid = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    // A high surrogate at the very end, or before anything but a low one, falls to the next branch
    // and is replaced alone, so the unit after it is still read normally.
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      sink(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      all_valid = false;
      sink(kReplacement);
    } else {
      sink(unit);
    }
  }
  return all_valid;
}

}  // namespace

// Unlike Utf16ToUtf8, refuses text with an unpaired surrogate, since a replaced character would
// name a different file. On failure *out is left as it was.
bool PathToNarrow(std::u16string_view path, std::string* out) {
  std::string narrow;
  narrow.reserve(path.size());
  if (!ForEachCodePoint(path, [&](char32_t c) { AppendUtf8(c, &narrow); })) return false;
  *out = std::move(narrow);
  return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  // The result is ignored on purpose: unpaired surrogates are already in the output as U+FFFD.
  ForEachCodePoint(text, [&](char32_t c) { AppendUtf8(c, &out); });
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  while (i < text.size()) {
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    char32_t code_point = 0;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
    // 0, below 0x80.
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1, code_point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code_point = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code_point = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code_point = lead & 0x07u, minimum = 0x10000;
    }
    // Length stays 0 for a stray continuation byte and for leads from F8 up; a sequence cut off by
    // the end of the text is invalid too.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) {
        valid = false;
      } else {
        code_point = (code_point << 6) | (byte(i + k) & 0x3Fu);
      }
    }
    // Well-formed bits can still spell a forbidden value: ED A0 80 decodes to the surrogate D800.
    if (valid &&
        (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))) {
      valid = false;
    }
    if (valid) {
      AppendUtf16(code_point, &out);
      i += length;
    } else {
      // One replacement for the lead byte, then resynchronise on the next one.
      out.push_back(static_cast<char16_t>(kReplacement));
      // E2 82 41 gives one U+FFFD and then "A". A stray continuation byte is below 0xC0, so it
      // skips nothing and each one gets its own replacement.
      ++i;
      while (i < text.size() && (byte(i) & 0xC0) == 0x80 && lead >= 0xC0) ++i;
    }
  }
  return out;
}

}  // namespace tvx::cp
