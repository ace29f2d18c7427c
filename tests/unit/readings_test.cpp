// The readings of number texts, the same on every build: each as the C
// runtime reads it where long is 32 bits.
#include <tvx/readings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Copies each char into one char16_t, which keeps the text intact because the tables hold only
// ASCII. Offsets therefore match between the narrow and wide forms, and one expected end serves
// both.
std::u16string Widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Both readers must skip leading white space, take an optional sign, then decimal digits, and
// clamp on overflow. The end offset counts from the start of the text: six white space characters
// plus "-5" give 8. A lone "-" still reports its sign and end 1, though no digits were found,
// while "0x1F" stops at the x with value 0.
TEST(Readings, SignedLongOf32Bits) {
  struct Case {
    const char* text;
    std::int32_t value;
    bool digits;
    bool sign;
    bool overflow;
    std::size_t end;
  };
  const Case cases[] = {
      {"", 0, false, false, false, 0},
      {"abc", 0, false, false, false, 0},
      {"12abc", 12, true, false, false, 2},
      {" \t\n\v\f\r-5", -5, true, true, false, 8},
      {"+7 ", 7, true, true, false, 2},
      {"-", 0, false, true, false, 1},
      {"0x1F", 0, true, false, false, 1},
      {"2147483647", INT32_MAX, true, false, false, 10},
      {"2147483648", INT32_MAX, true, false, true, 10},
      {"+2147483648", INT32_MAX, true, true, true, 11},
      {"-2147483648", INT32_MIN, true, true, false, 11},
      {"-2147483649", INT32_MIN, true, true, true, 11},
      {"99999999999999999999", INT32_MAX, true, false, true, 20},
      {"-99999999999999999999", INT32_MIN, true, true, true, 21},
      {"4294967296", INT32_MAX, true, false, true, 10},
      {"1 2", 1, true, false, false, 1},
  };
  for (const Case& c : cases) {
    for (const bool wide : {false, true}) {
      // A fresh Reading for each pass keeps results of the narrow call from leaking into the wide
      // one.
      tvx::rd::Reading reading;
      const std::int32_t value =
          wide ? tvx::rd::Wcstol(Widen(c.text), &reading) : tvx::rd::Atol(c.text, &reading);
      SCOPED_TRACE(std::string(wide ? "wide \"" : "\"") + c.text + '"');
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(reading.digits, c.digits);
      EXPECT_EQ(reading.sign, c.sign);
      EXPECT_EQ(reading.overflow, c.overflow);
      EXPECT_EQ(reading.end, c.end);
    }
  }
}

// A minus sign negates modulo 2^32, so "-5" gives 4294967296 - 5 = 4294967291 without overflow.
// When the magnitude itself does not fit, as in "-4294967296", the result is the maximum with
// overflow set. In base 16 the 0x prefix is optional and counts only if a hex digit follows: "0xg"
// reads just the zero and ends at 1.
TEST(Readings, UnsignedLongOf32Bits) {
  struct Case {
    const char* text;
    int base;
    std::uint32_t value;
    bool digits;
    bool overflow;
    std::size_t end;
  };
  const Case cases[] = {
      {"", 10, 0, false, false, 0},
      {"4294967295", 10, 4294967295u, true, false, 10},
      {"4294967296", 10, 4294967295u, true, true, 10},
      {"-4294967296", 10, 4294967295u, true, true, 11},
      {"-1", 10, 4294967295u, true, false, 2},
      {"-5", 10, 4294967291u, true, false, 2},
      {" +8x", 10, 8, true, false, 3},
      {"010", 10, 10, true, false, 3},
      {"0x1F", 10, 0, true, false, 1},
      {"0x1F", 16, 31, true, false, 4},
      {"0X1f", 16, 31, true, false, 4},
      {"1F", 16, 31, true, false, 2},
      {" -0x1", 16, 4294967295u, true, false, 5},
      {"0x", 16, 0, true, false, 1},
      {"0xg", 16, 0, true, false, 1},
      {"0xffffffff", 16, 4294967295u, true, false, 10},
      {"0x100000000", 16, 4294967295u, true, true, 11},
      {"g", 16, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    for (const bool wide : {false, true}) {
      tvx::rd::Reading reading;
      const std::uint32_t value = wide ? tvx::rd::Wcstoul(Widen(c.text), c.base, &reading)
                                       : tvx::rd::Strtoul(c.text, c.base, &reading);
      SCOPED_TRACE(std::string(wide ? "wide \"" : "\"") + c.text + "\" base " + std::to_string(c.base));
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(reading.digits, c.digits);
      EXPECT_EQ(reading.overflow, c.overflow);
      EXPECT_EQ(reading.end, c.end);
    }
  }
}

// The width of 2 caps the field, so "123" gives 12 and ends at 2, while "7:30" stops earlier, at
// the colon. A sign without a digit is a failed read.
TEST(Readings, ScanfDecimalFieldOfTwoCharacters) {
  struct Case {
    const char* text;
    bool read;
    std::int32_t value;
    std::size_t end;
  };
  const Case cases[] = {
      {"07:30", true, 7, 2},  {"7:30", true, 7, 1}, {"123", true, 12, 2}, {" 9", true, 9, 2},
      {"-1:00", true, -1, 2}, {"+5", true, 5, 2},   {"-", false, 0, 0},   {"-:", false, 0, 0},
      {"", false, 0, 0},      {"x1", false, 0, 0},  {" ", false, 0, 0},
  };
  for (const Case& c : cases) {
    // No row expects 99, so finding it afterwards shows that a failed read left both outputs
    // untouched.
    std::int32_t value = 99;
    std::size_t end = 99;
    SCOPED_TRACE(std::string("\"") + c.text + '"');
    ASSERT_EQ(tvx::rd::ScanfDecimalField(c.text, 2, &value, &end), c.read);
    EXPECT_EQ(value, c.read ? c.value : 99);
    EXPECT_EQ(end, c.read ? c.end : 99u);
  }
}

// Unlike the readers above, this one skips neither white space nor a sign, so " 5" and "+5" give
// 0, the same as empty text. Values too large clamp to 4294967295.
TEST(Readings, LeadingDigitsOnly) {
  struct Case {
    const char* text;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"", 0},
      {"5.0.7", 5},
      {"12x", 12},
      {" 5", 0},
      {"+5", 0},
      {"4294967295", 4294967295u},
      {"99999999999", 4294967295u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvx::rd::LeadingDigits(std::string_view(c.text)), c.value) << '"' << c.text << '"';
    // The widened temporary lives until the call returns; a view stored in a variable beforehand
    // would dangle.
    EXPECT_EQ(tvx::rd::LeadingDigits(std::u16string_view(Widen(c.text))), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
