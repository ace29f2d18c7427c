// Text conversions on builds without Windows code pages: the narrow form of a
// path is UTF-8, and UTF-8 conversion replaces what does not convert by
// U+FFFD, as code page 65001 does.
#include <tvx/codepage.h>

#include <cstdint>

namespace tvx::cp {
namespace {

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Walks UTF-16; unpaired surrogates are reported as invalid.
template <typename Sink>
bool ForEachCodePoint(std::u16string_view text, Sink sink) {
  bool all_valid = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      sink(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      all_valid = false;
      sink(kReplacementCharacter);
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
  // Texts are mostly ASCII: one byte per unit, sized exactly at once.
  std::size_t ascii = 0;
  while (ascii < text.size() && text[ascii] < 0x80) ++ascii;
  if (ascii == text.size()) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i]);
    return out;
  }
  // Sized exactly first: a text that grew out of its buffer would leave a
  // copy of its start in freed memory, and the text may be a secret.
  std::size_t size = 0;
  ForEachCodePoint(text, [&](char32_t c) { size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; });
  std::string out;
  out.reserve(size);
  ForEachCodePoint(text, [&](char32_t c) { AppendUtf8(c, &out); });
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Never more units than bytes, so the text never grows out of its buffer.
  out.reserve(text.size());
  std::size_t i = 0;
  // ASCII, which is most of every text, widens byte by byte.
  for (; i < text.size() && static_cast<std::uint8_t>(text[i]) < 0x80; ++i) {
    out.push_back(static_cast<char16_t>(text[i]));
  }
  while (i < text.size()) {
    const Utf8Step step = DecodeUtf8(text.substr(i));
    if (step.length != 0) {
      char16_t units[2];
      out.append(units, EncodeUtf16(step.code_point, units));
      i += step.length;
    } else {
      // One replacement for the lead byte, then resynchronise on the next one.
      const auto lead = static_cast<std::uint8_t>(text[i]);
      out.push_back(static_cast<char16_t>(kReplacementCharacter));
      ++i;
      while (i < text.size() && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80 && lead >= 0xC0) ++i;
    }
  }
  return out;
}

}  // namespace tvx::cp
