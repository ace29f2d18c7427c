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
  ForEachCodePoint(text, [&](char32_t c) { AppendUtf8(c, &out); });
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // The well-formed sequences of Unicode's table 3-7: how many bytes
    // follow the lead, and the range of the first of them (the others are
    // 80..BF), which rules out overlong forms, surrogates and code points
    // beyond U+10FFFF.
    std::size_t following = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      following = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      following = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      following = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    char32_t code_point = lead & (following == 1 ? 0x1Fu : following == 2 ? 0x0Fu : 0x07u);
    std::size_t taken = 1;
    while (following > 0 && taken <= following && i + taken < text.size()) {
      const std::uint8_t next = byte(i + taken);
      if (next < low || next > high) break;
      code_point = (code_point << 6) | (next & 0x3Fu);
      low = 0x80, high = 0xBF;
      ++taken;
    }
    if (following > 0 && taken == following + 1) {
      AppendUtf16(code_point, &out);
    } else {
      // Each maximal part of a sequence that cannot be completed is one
      // replacement, as code page 65001 replaces it; the byte that broke
      // the sequence starts the next one.
      out.push_back(static_cast<char16_t>(kReplacement));
    }
    i += taken;
  }
  return out;
}

}  // namespace tvx::cp
