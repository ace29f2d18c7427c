// The code-point steps of the code-page service, the same on every build.
#include <gtest/gtest.h>
#include <tvx/codepage.h>

#include <string>
#include <string_view>

namespace {

// Checks single UTF-8 decoding steps on fixed byte strings, then sends chosen code points through
// the encoders and back. A refused sequence is told by length 0, so the table needs no separate
// error flag.
TEST(CodePoints, OneUtf8StepTakesAWellFormedSequenceOrNothing) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"", 0, 0},
      {"\x80", 0, 0},  // a continuation byte cannot lead
      {"\xC3", 0, 0},  // cut off
      {"\xE2\x82"
       "A",
       0, 0},                      // a continuation byte missing
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xE0\x80\xAF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0, 0},
  };
  for (const Case& c : cases) {
    const tvx::cp::Utf8Step step = tvx::cp::DecodeUtf8(c.bytes);
    EXPECT_EQ(step.length, c.length) << testing::PrintToString(std::string(c.bytes));
    // A refused sequence has no code point to compare; its length of 0, checked above, is the
    // whole answer.
    if (c.length != 0) {
      EXPECT_EQ(step.code_point, c.code_point);
    }
  }
}

TEST(CodePoints, EncodesEachCodePointAndBackThroughTheSteps) {
  // Edges of the encoded lengths: U+07FF is the last code point in two bytes, U+FFFD takes three,
  // and U+10000 is the first with four bytes and two UTF-16 units.
  for (const char32_t code_point :
       {U'\0', U'A', char32_t{0x7FF}, char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string bytes;
    tvx::cp::AppendUtf8(code_point, &bytes);
    const tvx::cp::Utf8Step step = tvx::cp::DecodeUtf8(bytes);
    EXPECT_EQ(step.length, bytes.size());
    EXPECT_EQ(step.code_point, code_point);
    char16_t units[2] = {};
    const std::size_t count = tvx::cp::EncodeUtf16(code_point, units);
    EXPECT_EQ(tvx::cp::Utf8ToUtf16(bytes), std::u16string(units, count));
  }
}

}  // namespace
