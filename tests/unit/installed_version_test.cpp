// The installed client's version: the Windows Installer stand-in and the
// reading of its version text.
#include "sections/installed_version.h"

#include <gtest/gtest.h>
#include <tvx/installer.h>

#include <string>

#include "support/machine_fixture.h"

namespace trevaux {
namespace {

// A piece counts by its leading digits and the rest up to the next dot is ignored, so "5beta"
// gives 5 and "v4" gives 0. Empty and missing pieces are 0, a fifth is dropped, and 99999999999 is
// held at the largest 32-bit value, 4294967295.
TEST(ParseClientVersion, FirstFourDecimalPieces) {
  const struct {
    std::u16string text;
    ClientVersion expected;
  } cases[] = {
      {u"", {0, 0, 0, 0}},
      {u"4", {4, 0, 0, 0}},
      {u"4.3", {4, 3, 0, 0}},
      {u"4.3.5.1200", {4, 3, 5, 1200}},
      {u"4.3.5.1200.7", {4, 3, 5, 1200}},
      {u"4..5", {4, 0, 5, 0}},
      {u"4.3.5beta.2", {4, 3, 5, 2}},
      {u"v4.3", {0, 3, 0, 0}},
      {u"04.003", {4, 3, 0, 0}},
      {u"99999999999.1", {4294967295u, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    const ClientVersion version = ParseClientVersion(c.text);
    EXPECT_EQ(version.major, c.expected.major) << tvx::test::U8(c.text);
    EXPECT_EQ(version.minor, c.expected.minor) << tvx::test::U8(c.text);
    EXPECT_EQ(version.build, c.expected.build) << tvx::test::U8(c.text);
    EXPECT_EQ(version.revision, c.expected.revision) << tvx::test::U8(c.text);
  }
}

class EmulatedInstallerTest : public tvx::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Skipping in SetUp also keeps the test bodies from running. They describe products through
    // registry keys that only the emulation reads.
    if (!tvx::test::ServicesAreEmulated()) GTEST_SKIP() << "the real installer answers here (tests/windows)";
  }
  // Must stay equal to the key name in the registry text below, from which the emulation takes the
  // product.
  static constexpr char16_t kCode[] = u"{0B7E2D94-6C15-4F3A-8E62-1D9F4A7B3C20}";
};

TEST_F(EmulatedInstallerTest, RelatedProductsAndTheirVersion) {
  char16_t product[tvx::msi::kGuidChars] = {};
  EXPECT_EQ(tvx::msi::EnumRelatedProducts(kCode, 0, 0, product), tvx::msi::kNoMoreItems);
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\Installer\\{0B7E2D94-6C15-4F3A-8E62-1D9F4A7B3C20}]"
      "\n"
      "\"VersionString\"=\"4.3.12.900\"\n");
  // ASSERT, because the product code filled in here is what the GetProductInfo calls below ask
  // about.
  ASSERT_EQ(tvx::msi::EnumRelatedProducts(kCode, 0, 0, product), tvx::msi::kOk);
  EXPECT_EQ(std::u16string(product), kCode);
  EXPECT_EQ(tvx::msi::EnumRelatedProducts(kCode, 0, 1, product), tvx::msi::kNoMoreItems);
  // A malformed or null code is told apart from a well-formed one that has no products.
  EXPECT_EQ(tvx::msi::EnumRelatedProducts(u"{0B7E2D94}", 0, 0, product), tvx::msi::kInvalidParameter);
  EXPECT_EQ(tvx::msi::EnumRelatedProducts(nullptr, 0, 0, product), tvx::msi::kInvalidParameter);

  // Too small: the length needed, without terminator.
  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  std::uint32_t chars = 4;
  EXPECT_EQ(tvx::msi::GetProductInfo(product, tvx::msi::kVersionStringProperty, small, &chars),
            tvx::msi::kMoreData);
  EXPECT_EQ(chars, 10u);
  char16_t value[11] = {};
  chars = 11;
  ASSERT_EQ(tvx::msi::GetProductInfo(product, tvx::msi::kVersionStringProperty, value, &chars),
            tvx::msi::kOk);
  EXPECT_EQ(std::u16string(value), u"4.3.12.900");
  EXPECT_EQ(chars, 10u);
  chars = 0;
  // With a null buffer the call succeeds and only reports the length, even though the size given
  // is 0.
  EXPECT_EQ(tvx::msi::GetProductInfo(product, tvx::msi::kVersionStringProperty, nullptr, &chars),
            tvx::msi::kOk);
  EXPECT_EQ(chars, 10u);
  EXPECT_EQ(tvx::msi::GetProductInfo(product, u"ProductName", value, &chars), tvx::msi::kUnknownProperty);
  EXPECT_EQ(tvx::msi::GetProductInfo(u"{6F1C8B52-3A9E-4D47-9B1E-52A7C0D3E811}",
                                     tvx::msi::kVersionStringProperty, value, &chars),
            tvx::msi::kUnknownProduct);

  const ClientVersion version = QueryInstalledClientVersion();
  EXPECT_EQ(version.major, 4u);
  EXPECT_EQ(version.minor, 3u);
  EXPECT_EQ(version.build, 12u);
  EXPECT_EQ(version.revision, 900u);
}

// The text is 6 + 200 + 1 = 207 characters long, with its only significant revision digit at the
// very end. Cut anywhere before that, it would give revision 0 instead of 7.
TEST_F(EmulatedInstallerTest, LongVersionTextsAreReadWhole) {
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\Installer\\{A43D9F0E-2B68-4C7D-95A1-7E3C6B2F8D45}]"
      "\n"
      "\"VersionString\"=\"4.3.5." +
      std::string(200, '0') + "7\"\n");
  const ClientVersion version = QueryInstalledClientVersion();
  EXPECT_EQ(version.build, 5u);
  EXPECT_EQ(version.revision, 7u);
}

TEST_F(EmulatedInstallerTest, NothingInstalledGivesZero) {
  // An empty machine gives the same zeros as ParseClientVersion gives for an empty text, so a
  // caller cannot tell the two apart by the version.
  const ClientVersion version = QueryInstalledClientVersion();
  EXPECT_EQ(version.major + version.minor + version.build + version.revision, 0u);
}

}  // namespace
}  // namespace trevaux
