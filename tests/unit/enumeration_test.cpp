// Counting other vendors' antivirus products: the filters on an in-memory
// security center, the version-resource lookup, and the emulated security
// center of this build.
#include "products/enumeration.h"

#include <gtest/gtest.h>
#include <kxsettings.h>
#include <tvx/build_settings.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "unit/fake_security_center.h"

namespace tvx::test {
namespace {

// Runs the product enumeration and the company-name lookup in two settings: first with a fake
// security center whose lists the tests fill, then with the emulated one read from registry keys.
// Enumerate wraps the call and frees the returned list, so that tests compare plain strings. The
// count, the list and the fake's release counters are checked together, since a walk that stops
// early must keep what it has counted and still give everything back. Registry text has to be
// applied before the enumeration that should see it.
constexpr char16_t kDefender[] = u"{D68DDC3A-831F-4fae-9E44-DA132C1ACF46}";

// Gives all three properties as readable text; a case that needs a null or missing property builds
// the FakeProduct by hand.
FakeProduct Product(std::u16string guid, std::u16string path, std::u16string name) {
  return {Text(std::move(guid)), Text(std::move(path)), Text(std::move(name))};
}

// The result of one enumeration, with the list taken over from the heap.
struct Outcome {
  std::int32_t count = 0;
  bool delivered = false;
  std::u16string names;
};

Outcome Enumerate(bool exclude_vellmar) {
  Outcome outcome;
  // Starts as null, so a pointer that is set afterwards was set by the call. The list belongs to
  // the caller and is copied before reg_free takes it back.
  char16_t* names = nullptr;
  outcome.count = trevaux::Enum3rdPartProgram(&names, exclude_vellmar);
  if (names != nullptr) {
    outcome.delivered = true;
    outcome.names = names;
    reg_free(names);
  }
  return outcome;
}

class EnumerationTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    trevaux::SetSecurityCenterForTesting(&center_);
  }
  void TearDown() override {
    trevaux::SetSecurityCenterForTesting(nullptr);
    MachineTest::TearDown();
  }

  FakeSecurityCenter center_;
};

TEST_F(EnumerationTest, FiltersProducts) {
  struct Case {
    const char* what;
    std::vector<FakeProduct> products;
    std::map<std::u16string, FakeResource> resources;
    bool exclude_vellmar;
    std::int32_t count;
    std::u16string names;  // empty: no list delivered
  };
  // 100000 characters plus CR LF must come back whole, so the list cannot be built in a small
  // fixed buffer.
  const std::u16string long_name(100000, u'x');
  // Three filters show here: the product id, compared without regard to case; the company name of
  // the file; and the client's product name within the display name. The last two respect case, so
  // vellmar inc. and SENTROVA are counted. The path is looked up as registered: the resource under
  // the expanded Program Files path does not exclude X. A missing path leaves the name to decide,
  // but a null path, or a display name that is null or missing, ends the walk with the products
  // counted so far.
  const Case cases[] = {
      {"nothing registered", {}, {}, false, 0, u""},
      {"system antivirus only", {Product(kDefender, u"", u"Defender")}, {}, false, 0, u""},
      {"skip list without regard to case",
       {Product(u"{d68ddc3a-831f-4FAE-9e44-da132c1acf46}", u"", u"Defender"),
        Product(tvx::build::kSkippedProductIds[1], u"", u"Partner 1"),
        Product(tvx::build::kSkippedProductIds[2], u"", u"Partner 2"),
        Product(tvx::build::kSkippedProductIds[3], u"", u"Partner 3")},
       {},
       false,
       0,
       u""},
      {"two products, every name followed by CR LF",
       {Product(u"{A}", u"C:\\a.exe", u"A"), Product(u"{B}", u"C:\\b.exe", u"B")},
       {},
       false,
       2,
       u"A\r\nB\r\n"},
      {"maker's exact company name, whatever the display name",
       {Product(u"{A}", u"C:\\v.exe", u"Other AV")},
       {{u"C:\\v.exe", CompanyResource(u"Vellmar Inc.")}},
       false,
       0,
       u""},
      {"maker's company name compared with case",
       {Product(u"{A}", u"C:\\v.exe", u"Other AV")},
       {{u"C:\\v.exe", CompanyResource(u"vellmar inc.")}},
       true,
       1,
       u"Other AV\r\n"},
      {"short name counts only when excluded",
       {Product(u"{A}", u"C:\\v.exe", u"Partner AV")},
       {{u"C:\\v.exe", CompanyResource(u"Vellmar Partners GmbH")}},
       false,
       1,
       u"Partner AV\r\n"},
      {"short name excluded",
       {Product(u"{A}", u"C:\\v.exe", u"Partner AV")},
       {{u"C:\\v.exe", CompanyResource(u"Vellmar Partners GmbH")}},
       true,
       0,
       u""},
      {"client's product name in the display name",
       {Product(u"{A}", u"C:\\o.exe", u"My Sentrova Edition"), Product(u"{B}", u"C:\\o.exe", u"SENTROVA")},
       {{u"C:\\o.exe", CompanyResource(u"Other Corp")}},
       true,
       1,
       u"SENTROVA\r\n"},
      {"file without a version resource: judged by name",
       {Product(u"{A}", u"%ProgramFiles%\\x.exe", u"X")},
       {{u"C:\\Program Files\\x.exe", CompanyResource(u"Vellmar Inc.")}},
       false,
       1,
       u"X\r\n"},
      {"path that cannot be read: judged by name",
       {{Text(u"{A}"), Missing(), Text(u"X")}, {Text(u"{B}"), Missing(), Text(u"Sentrova")}},
       {},
       true,
       1,
       u"X\r\n"},
      {"empty display name contributes only the pair", {Product(u"{A}", u"", u"")}, {}, false, 1, u"\r\n"},
      {"absurdly long display name", {Product(u"{A}", u"", long_name)}, {}, false, 1, long_name + u"\r\n"},
      {"null display name of the third object ends the walk",
       {Product(u"{A}", u"", u"A"),
        Product(u"{B}", u"", u"B"),
        {Text(u"{C}"), Text(u""), Null()},
        Product(u"{D}", u"", u"D")},
       {},
       false,
       2,
       u"A\r\nB\r\n"},
      {"missing display name ends the walk",
       {Product(u"{A}", u"", u"A"), {Text(u"{B}"), Text(u""), Missing()}, Product(u"{C}", u"", u"C")},
       {},
       false,
       1,
       u"A\r\n"},
      {"missing instance ends the walk, even before a skipped product",
       {Product(u"{A}", u"", u"A"), {Missing(), Text(u""), Text(u"B")}, Product(u"{C}", u"", u"C")},
       {},
       false,
       1,
       u"A\r\n"},
      {"null path ends the walk",
       {Product(u"{A}", u"", u"A"), {Text(u"{B}"), Null(), Text(u"B")}},
       {},
       false,
       1,
       u"A\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake for each case sets the counters back to zero, without which the check for one
    // initialisation would fail from the second case on.
    center_ = FakeSecurityCenter{};
    center_.products = c.products;
    center_.resources = c.resources;
    const Outcome outcome = Enumerate(c.exclude_vellmar);
    EXPECT_EQ(outcome.count, c.count);
    // With a count of 0 the pointer stays null. An empty display name still delivers a list,
    // because its CR LF is in it.
    EXPECT_EQ(outcome.delivered, !c.names.empty());
    EXPECT_TRUE(outcome.names == c.names);
    EXPECT_TRUE(center_.AllReleased());
    EXPECT_EQ(center_.initialised, 1);
  }
}

TEST_F(EnumerationTest, AsksTheNamespaceTheSystemHas) {
  center_.products = {Product(u"{A}", u"", u"A")};
  EXPECT_EQ(Enumerate(false).count, 1);
  EXPECT_TRUE(center_.connected_namespace == u"\\\\.\\root\\SecurityCenter2");
  EXPECT_TRUE(center_.query_language == u"WQL");
  EXPECT_TRUE(center_.query == u"SELECT * FROM AntiVirusProduct");
  EXPECT_EQ(center_.query_flags, 0x30);

  // Before this the call used SecurityCenter2; a value of 0 switches the same call to
  // SecurityCenter. The fake keeps the last namespace asked for, so the check below sees the new
  // one.
  ApplyReg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation]\n\"os_is_windows_Vista\"=dword:00000000\n");
  EXPECT_EQ(Enumerate(false).count, 1);
  EXPECT_TRUE(center_.connected_namespace == u"\\\\.\\root\\SecurityCenter");
}

TEST_F(EnumerationTest, FailuresCountNothingAndReleaseEverything) {
  struct Case {
    const char* what;
    void (*arrange)(FakeSecurityCenter*);
    std::int32_t count;
  };
  const Case cases[] = {
      {"connection refused", [](FakeSecurityCenter* c) { c->connect_result = tvx::sc::kInvalidNamespace; },
       0},
      {"query refused", [](FakeSecurityCenter* c) { c->query_result = tvx::sc::kInvalidClass; }, 0},
      {"taking the second object fails", [](FakeSecurityCenter* c) { c->fail_next_at = 1; }, 1},
      {"memory runs out reading the second object",
       [](FakeSecurityCenter* c) { c->throw_reading_object = 1; }, 1},
      // COM already set up with another model: the walk still runs, and the
      // caller's initialisation is left alone.
      {"COM in another mode", [](FakeSecurityCenter* c) { c->initialize_result = tvx::sc::kChangedMode; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    center_ = FakeSecurityCenter{};
    // Two products, so the count shows where the walk stopped: a failure at index 1 leaves the
    // first one counted and listed.
    center_.products = {Product(u"{A}", u"", u"A"), Product(u"{B}", u"", u"B")};
    c.arrange(&center_);
    const Outcome outcome = Enumerate(false);
    EXPECT_EQ(outcome.count, c.count);
    EXPECT_EQ(outcome.delivered, c.count != 0);
    // Covers the paths that break off midway: a refused connection owes no release, a refused
    // query still owes the connection, and an exception while reading still owes the object.
    EXPECT_TRUE(center_.AllReleased());
  }
}

TEST_F(EnumerationTest, WithoutSecurityCenterSupportNothingIsAsked) {
  // 0 for os_support_WSC makes the call return before it connects, although a product is
  // registered that would otherwise count as 1.
  ApplyReg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation]\n\"os_support_WSC\"=dword:00000000\n");
  center_.products = {Product(u"{A}", u"", u"A")};
  char16_t* names = nullptr;
  EXPECT_EQ(trevaux::Enum3rdPartProgram(&names, false), 0);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(center_.connects, 0);
  EXPECT_TRUE(center_.AllReleased());
}

TEST_F(EnumerationTest, CountsWithoutAList) {
  center_.products = {Product(u"{A}", u"", u"A"), Product(u"{B}", u"", u"B")};
  // A null list pointer is allowed and changes nothing in the count.
  EXPECT_EQ(trevaux::Enum3rdPartProgram(nullptr, false), 2);
  EXPECT_TRUE(center_.AllReleased());
}

TEST_F(EnumerationTest, CompanyNameFollowsTheTranslationTable) {
  struct Case {
    const char* what;
    FakeResource resource;
    bool found;
    std::u16string company;
  };
  // The table holds pairs of language and code page, and a pair becomes eight lower-case hex
  // digits: 0x0407, 0x04E4 asks for 040704e4. The US English pair wins although it stands second;
  // german_only lacks it, so its first pair is used.
  FakeResource german_first;
  german_first.translation = std::vector<std::uint16_t>{0x0407, 0x04E4, 0x0409, 0x04B0};
  german_first.company_by_block = {{u"040704e4", u"German"}, {u"040904b0", u"English"}};
  FakeResource german_only;
  german_only.translation = std::vector<std::uint16_t>{0x0407, 0x04E4, 0x040C, 0x04B0};
  german_only.company_by_block = {{u"040704e4", u"German"}, {u"040c04b0", u"French"}};
  // Without a table, or with one of no entries, the block asked for is 040904B0 with a capital B.
  // The fake matches block text exactly, so the letter case belongs to what is tested.
  FakeResource no_table;
  no_table.company_by_block = {{u"040904B0", u"Default block"}};
  FakeResource empty_table;
  empty_table.translation = std::vector<std::uint16_t>{};
  empty_table.company_by_block = {{u"040904B0", u"Default block"}};
  FakeResource no_company;
  no_company.translation = std::vector<std::uint16_t>{0x0409, 0x04B0};
  const Case cases[] = {
      {"US English preferred", german_first, true, u"English"},
      {"else the first entry", german_only, true, u"German"},
      {"no translation table", no_table, true, u"Default block"},
      {"empty translation table", empty_table, true, u"Default block"},
      {"no CompanyName", no_company, false, u""},
      {"longer than the buffer is cut", CompanyResource(std::u16string(300, u'v')), true,
       std::u16string(255, u'v')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    center_.resources = {{u"C:\\file.exe", c.resource}};
    char16_t buffer[256];
    // Filled with a visible character so that the terminator has to come from the call. For the
    // long name, 300 characters are cut to 255, which leaves the last of the 256 places for it.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    ASSERT_EQ(trevaux::GetFileCompanyName(u"C:\\file.exe", buffer, 256), c.found);
    if (c.found) {
      EXPECT_TRUE(std::u16string(buffer) == c.company);
    }
  }
  char16_t buffer[256];
  // A file without a version resource, a null path and a null buffer all give false.
  EXPECT_FALSE(trevaux::GetFileCompanyName(u"C:\\other.exe", buffer, 256));
  EXPECT_FALSE(trevaux::GetFileCompanyName(nullptr, buffer, 256));
  EXPECT_FALSE(trevaux::GetFileCompanyName(u"C:\\file.exe", nullptr, 256));
}

// The same rules on the emulated security center of this build.
class EmulatedSecurityCenterTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (!tvx::test::SecurityCenterIsEmulated())
      GTEST_SKIP() << "the real security center answers here (tests/windows)";
  }
};

TEST_F(EmulatedSecurityCenterTest, ReadsProductsAndCompanyNamesFromTheEmulationKeys) {
  if (!tvx::test::ServicesAreEmulated())
    GTEST_SKIP() << "the company names of product files come from their version resources here";
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\b]\n"
      "\"instanceGuid\"=\"{B}\"\n\"displayName\"=\"Beta AV\"\n\"pathToSignedProductExe\"=\"C:\\\\beta.exe\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\a]\n"
      "\"instanceGuid\"=\"{A}\"\n\"displayName\"=\"Alpha "
      "AV\"\n\"pathToSignedProductExe\"=\"C:\\\\alpha.exe\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\c]\n"
      "\"instanceGuid\"=\"{C}\"\n\"displayName\"=\"Own\"\n\"pathToSignedProductExe\"=\"C:\\\\own.exe\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\d]\n"
      "\"instanceGuid\"=\"{d68ddc3a-831f-4fae-9e44-da132c1acf46}\"\n\"displayName\"=\"Defender\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter\\AntiVirusProduct\\x]\n"
      "\"instanceGuid\"=\"{X}\"\n\"displayName\"=\"Legacy AV\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\FileCompanyName]\n"
      "\"C:\\\\own.exe\"=\"Vellmar Inc.\"\n\"C:\\\\beta.exe\"=\"Vellmar Labs\"\n");
  Outcome outcome = Enumerate(false);
  EXPECT_EQ(outcome.count, 2);
  EXPECT_TRUE(outcome.names == u"Alpha AV\r\nBeta AV\r\n");
  outcome = Enumerate(true);
  EXPECT_TRUE(outcome.names == u"Alpha AV\r\n");

  ApplyReg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation]\n\"os_is_windows_Vista\"=dword:00000000\n");
  outcome = Enumerate(false);
  EXPECT_TRUE(outcome.names == u"Legacy AV\r\n");

  char16_t buffer[256];
  ASSERT_TRUE(trevaux::GetFileCompanyName(u"C:\\beta.exe", buffer, 256));
  EXPECT_TRUE(std::u16string(buffer) == u"Vellmar Labs");
  EXPECT_FALSE(trevaux::GetFileCompanyName(u"C:\\alpha.exe", buffer, 256));
  EXPECT_FALSE(trevaux::GetFileCompanyName(u"", buffer, 256));
}

TEST_F(EmulatedSecurityCenterTest, PropertyKindsAndMissingNamespace) {
  // No SecurityCenter2 key: the namespace cannot be connected.
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter\\AntiVirusProduct\\x]\n"
      "\"instanceGuid\"=\"{X}\"\n\"displayName\"=\"Legacy AV\"\n");
  char16_t* names = nullptr;
  EXPECT_EQ(trevaux::Enum3rdPartProgram(&names, false), 0);
  EXPECT_EQ(names, nullptr);

  // A number converts to text; a value without type is a null that ends the
  // walk.
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\1]\n"
      "\"instanceGuid\"=\"{1}\"\n\"displayName\"=dword:0000002a\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\2]\n"
      "\"instanceGuid\"=\"{2}\"\n\"displayName\"=hex(0):\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\3]\n"
      "\"instanceGuid\"=\"{3}\"\n\"displayName\"=\"Three\"\n");
  // 0x2a is 42, which becomes the name of {1}. The null of {2} stops the walk, so {3} is not
  // reached and the count is 1.
  const Outcome outcome = Enumerate(false);
  EXPECT_EQ(outcome.count, 1);
  EXPECT_TRUE(outcome.names == u"42\r\n");
}

}  // namespace
}  // namespace tvx::test
