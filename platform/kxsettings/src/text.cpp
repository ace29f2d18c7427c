// Small text helpers of the library (UTF-8 comes from the platform's code
// pages, tvx/codepage.h).
#include <string.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "kx_internal.h"

namespace kx {

// Counts UTF-16 units, so a surrogate pair counts as two; null counts as empty.
std::size_t Length(const char16_t* text) {
  if (text == nullptr) return 0;
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// An empty text still yields a terminated string, so null means only that memory ran out.
char16_t* MallocCopy(std::u16string_view text) {
  auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = 0;
  return copy;
}

std::vector<std::uint8_t> ToLittleEndianBytes(std::u16string_view text, std::size_t spare) {
  // Sized once: a copy left behind by growing would stay in freed memory,
  // and the text may be a secret.
  std::vector<std::uint8_t> bytes(text.size() * 2 + spare);
  if constexpr (std::endian::native == std::endian::little) {
    if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size() * 2);
  } else {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
  }
  return bytes;
}

}  // namespace kx
