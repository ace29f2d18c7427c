/*
 * Turns number texts into 32-bit results that saturate instead of wrapping when the digits run too
 * far. The signed and unsigned readings share one scanner, which collects a magnitude in 64 bits
 * and reports the sign apart; each then applies its own rule for sign and range. The scanf field
 * and the leading-digits reading have loops of their own, because a width limits the first and the
 * second accepts neither white space nor sign. Templates over the character type let narrow and
 * UTF-16 texts follow the same path.
 */
#include <tvx/readings.h>

namespace tvx::rd {
namespace {

constexpr std::uint64_t kUnsignedLimit = 0xFFFFFFFFull;
// The magnitude of INT32_MIN: beyond it no signed reading changes.
constexpr std::uint64_t kSignedLimit = 0x80000000ull;

// isspace of the C locale.
template <typename Char>
bool IsCSpace(Char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The base check comes last, so a letter is refused in base 10 ('a' is 10) and 'g', being 16, in
// base 16.
template <typename Char>
int DigitValue(Char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'z') value = static_cast<int>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') value = static_cast<int>(c - 'A') + 10;
  return value < base ? value : -1;
}

// The part every reading shares: white space, a sign, the "0x" of base 16,
// then digits, the magnitude held at limit. Returns the magnitude; negative
// tells the sign.
template <typename Char>
std::uint64_t ReadMagnitude(std::basic_string_view<Char> text, int base, std::uint64_t limit, bool* negative,
                            Reading* reading) {
  std::size_t at = 0;
  while (at < text.size() && IsCSpace(text[at])) ++at;
  *negative = false;
  const bool sign = at < text.size() && (text[at] == '+' || text[at] == '-');
  if (sign) *negative = text[at++] == '-';
  // The prefix is skipped only when a hexadecimal digit follows. "0x1F" gives 31, while "0xg"
  // reads just the "0" and ends at the 'x'.
  if (base == 16 && at + 2 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
      DigitValue(text[at + 2], 16) >= 0) {
    at += 2;
  }
  const std::size_t digits_start = at;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (int digit; at < text.size() && (digit = DigitValue(text[at], base)) >= 0; ++at) {
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Holding the magnitude at limit keeps the next multiplication far inside 64 bits. Later
    // digits are still consumed, so end lands after the whole number.
    if (magnitude > limit) {
      overflow = true;
      magnitude = limit;
    }
  }
  if (reading != nullptr) *reading = {digits_start != at, sign, overflow, at};
  return magnitude;
}

template <typename Char>
std::int32_t ReadSigned(std::basic_string_view<Char> text, Reading* reading) {
  bool negative = false;
  Reading taken;
  const std::uint64_t magnitude = ReadMagnitude(text, 10, kSignedLimit, &negative, &taken);
  // 2147483648 is in range only as a magnitude to negate.
  if (!negative && magnitude == kSignedLimit) taken.overflow = true;
  if (reading != nullptr) *reading = taken;
  // Negated in 64 bits, because 2147483648 has no positive 32-bit form. "-2147483648" gives
  // INT32_MIN without overflow; "-2147483649" gives the same value with overflow set.
  if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  return magnitude >= kSignedLimit ? INT32_MAX : static_cast<std::int32_t>(magnitude);
}

template <typename Char>
std::uint32_t ReadUnsigned(std::basic_string_view<Char> text, int base, Reading* reading) {
  bool negative = false;
  Reading taken;
  const std::uint64_t magnitude = ReadMagnitude(text, base, kUnsignedLimit, &negative, &taken);
  if (reading != nullptr) *reading = taken;
  // Tested before the sign, so "-4294967296" stays at the maximum, while "-2" wraps to 4294967294.
  if (taken.overflow) return 0xFFFFFFFFu;
  const auto result = static_cast<std::uint32_t>(magnitude);
  return negative ? 0u - result : result;
}

template <typename Char>
std::uint32_t ReadLeadingDigits(std::basic_string_view<Char> text) {
  std::uint64_t number = 0;
  for (std::size_t at = 0; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
    if (number > kUnsignedLimit) number = kUnsignedLimit;
  }
  return static_cast<std::uint32_t>(number);
}

}  // namespace

std::int32_t Atol(std::string_view text, Reading* reading) { return ReadSigned(text, reading); }
std::int32_t Wcstol(std::u16string_view text, Reading* reading) { return ReadSigned(text, reading); }

std::uint32_t Strtoul(std::string_view text, int base, Reading* reading) {
  return ReadUnsigned(text, base, reading);
}
std::uint32_t Wcstoul(std::u16string_view text, int base, Reading* reading) {
  return ReadUnsigned(text, base, reading);
}

bool ScanfDecimalField(std::string_view text, std::size_t width, std::int32_t* value, std::size_t* end) {
  std::size_t at = 0;
  while (at < text.size() && IsCSpace(text[at])) ++at;
  bool negative = false;
  // The sign uses up width, but the white space before it did not: " -12" with width 2 yields -1
  // and leaves the "2" unread.
  if (width > 0 && at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at++] == '-';
    --width;
  }
  std::size_t digits = 0;
  std::int64_t number = 0;
  for (; width > 0 && at < text.size() && text[at] >= '0' && text[at] <= '9'; --width, ++at, ++digits) {
    number = number * 10 + (text[at] - '0');
    // The cap is one above INT32_MAX so that a negative number can still reach INT32_MIN; the
    // positive case is cut down below.
    if (number > static_cast<std::int64_t>(kSignedLimit)) number = static_cast<std::int64_t>(kSignedLimit);
  }
  // Leaves before either output is written, also for a lone sign or a width of 0.
  if (digits == 0) return false;
  *value = negative ? static_cast<std::int32_t>(-number)
                    : static_cast<std::int32_t>(number > INT32_MAX ? INT32_MAX : number);
  *end = at;
  return true;
}

std::uint32_t LeadingDigits(std::string_view text) { return ReadLeadingDigits(text); }
std::uint32_t LeadingDigits(std::u16string_view text) { return ReadLeadingDigits(text); }

}  // namespace tvx::rd
