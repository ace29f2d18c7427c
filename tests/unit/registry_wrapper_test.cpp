// The module's registry key wrapper.
#include <gtest/gtest.h>

#include "storage/registry.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

// Exercises the wrapper class trevaux::CRegistry on a key that the fixture fills anew before each
// test. The tests pass true as the second constructor argument where they only read or expect
// writes to be refused, and false where they write. What the wrapper stored is mostly read back
// through the fixture's own helpers, so that a mistake shared by its reads and writes would still
// show.
constexpr char16_t kAv[] = u"software\\Vellmar\\Sentrova\\KX_AV";

class RegistryWrapperTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ApplyReg(
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n"
        "\"small\"=hex(4):07,01\n\"wide\"=hex(b):01,00,00,00,00,00,00,00\n\"text\"=\"abc\"\n"
        "\"number\"=dword:0000002a\n");
  }
};

TEST_F(RegistryWrapperTest, OpenOfAMissingKeyLeavesTheRootCurrent) {
  trevaux::CRegistry registry(true, true);
  EXPECT_FALSE(registry.Open(u"software\\Missing"));
  // The path starts at the root, so this succeeds only if the failed Open before it did not move
  // the wrapper elsewhere.
  EXPECT_TRUE(registry.Open(kAv));
  std::uint32_t value = 0;
  EXPECT_TRUE(registry.GetDword(u"number", &value));
  EXPECT_EQ(value, 42u);
}

TEST_F(RegistryWrapperTest, ATrailingBackslashOpensTheSameKey) {
  trevaux::CRegistry registry(true, false);
  ASSERT_TRUE(registry.Open(u"software\\Vellmar\\Sentrova\\KX_AV\\"));
  EXPECT_TRUE(registry.SetDword(u"via_backslash", 5));
  EXPECT_EQ(Dword(kAv, u"via_backslash"), 5u);
}

TEST_F(RegistryWrapperTest, DwordReadsTakeAnyValueOfFourBytesOrFewer) {
  trevaux::CRegistry registry(true, true);
  ASSERT_TRUE(registry.Open(kAv));
  std::uint32_t value = 99;
  EXPECT_TRUE(registry.GetDword(u"small", &value));
  // The two bytes 07,01 are read low byte first and the missing upper bytes count as zero: 0x0107.
  EXPECT_EQ(value, 0x0107u);
  value = 99;
  // The size decides, not the number: the eight bytes hold a 1 that would fit. Neither failure may
  // touch the output, which keeps its 99.
  EXPECT_FALSE(registry.GetDword(u"wide", &value));
  EXPECT_FALSE(registry.GetDword(u"missing", &value));
  EXPECT_EQ(value, 99u);
}

TEST_F(RegistryWrapperTest, AReadOnlyWrapperWritesNothing) {
  trevaux::CRegistry registry(true, true);
  EXPECT_FALSE(registry.Create(u"software\\Vellmar\\New"));
  ASSERT_TRUE(registry.Open(kAv));
  EXPECT_FALSE(registry.SetDword(u"number", 1));
  EXPECT_FALSE(registry.SetString(u"text", u"x", false));
  EXPECT_EQ(Dword(kAv, u"number"), 42u);
  EXPECT_EQ(String(kAv, u"text"), u"abc");
  EXPECT_FALSE(KeyExists(u"software\\Vellmar\\New"));
}

TEST_F(RegistryWrapperTest, CreateMakesTheWholePathAndStringsRoundTrip) {
  trevaux::CRegistry registry(true, false);
  ASSERT_TRUE(registry.Create(u"software\\Vellmar\\Sentrova\\KX_NEW\\deeper\\"));
  EXPECT_TRUE(registry.SetString(u"plain", u"v\u00E4lue", false));
  EXPECT_TRUE(registry.SetString(u"secret", u"hidden", true));
  std::u16string text;
  EXPECT_TRUE(registry.GetString(u"plain", &text));
  EXPECT_EQ(text, u"v\u00E4lue");
  EXPECT_TRUE(registry.GetString(u"secret", &text));
  EXPECT_EQ(text, u"hidden");
  // The third argument chose another stored form: the plain text must not appear in the dump,
  // though GetString returned it without being told of the form.
  EXPECT_EQ(RegDump().find("hidden"), std::string::npos);
  registry.Close();
  // A second Close must do no harm.
  registry.Close();
  EXPECT_FALSE(registry.SetDword(u"after_close", 1));
}

}  // namespace
}  // namespace tvx::test
