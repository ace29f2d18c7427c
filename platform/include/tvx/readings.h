// Readings of number texts, each as the C function it is named after reads
// them with the Windows C runtime, where long is 32 bits: the results have
// that width on every build and saturate where the C functions do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tvx::rd {

// What a reading took from its text.
struct Reading {
  bool digits = false;    // at least one digit was read
  bool sign = false;      // a "+" or "-" came first, after the white space
  bool overflow = false;  // the digits went beyond the result's range
  std::size_t end = 0;    // where the text after the number starts
};

// atol and wcstol with base 10: white space (blank, tab to carriage return),
// an optional sign, decimal digits up to the first other character; 0
// without digits; beyond the 32-bit range the result is INT32_MIN or
// INT32_MAX.
std::int32_t Atol(std::string_view text, Reading* reading = nullptr);
std::int32_t Wcstol(std::u16string_view text, Reading* reading = nullptr);

// strtoul and wcstoul with base 10 or 16: white space, an optional sign, with
// base 16 an optional "0x" or "0X" before a hexadecimal digit, then the digits
// up to the first other character; 0 without digits. Beyond 4294967295 the
// result is 4294967295 whatever the sign; otherwise a minus sign negates
// modulo 2^32.
std::uint32_t Strtoul(std::string_view text, int base, Reading* reading = nullptr);
std::uint32_t Wcstoul(std::u16string_view text, int base, Reading* reading = nullptr);

// One "%Nd" field of sscanf, N being width ("%02d" reads as "%2d": scanf
// knows no 0 flag): white space, then at most width characters of a signed
// decimal number, the sign among them. False when no digit was read; *value
// and *end are then untouched. *end becomes where the text after the field
// starts.
bool ScanfDecimalField(std::string_view text, std::size_t width, std::int32_t* value, std::size_t* end);

// The decimal digits at the very start of text (no white space, no sign); 0
// without a digit; beyond 4294967295 the result is 4294967295.
std::uint32_t LeadingDigits(std::string_view text);
std::uint32_t LeadingDigits(std::u16string_view text);

}  // namespace tvx::rd
