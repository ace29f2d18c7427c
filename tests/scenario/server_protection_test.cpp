// The "server" section through the exported functions: the mail-server
// record, the exclusion flags, and a refused record failing the import.
#include <gtest/gtest.h>

#include <string>

#include "scenario/section_file.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

// Seeds registry keys, runs an import or export of the server section, and checks the return code
// together with what the registry or the exported file then holds. One section spreads over two
// keys: integrate and action are stored in KX_EXCHANGE, the four exclusion flags in KX_AV, so the
// tests look at both. Each test applies its keys first, because whether KX_EXCHANGE exists decides
// if the record can be stored.
constexpr char16_t kAv[] = u"software\\Vellmar\\Sentrova\\KX_AV";
constexpr char16_t kExchange[] = u"software\\Vellmar\\Sentrova\\KX_EXCHANGE";
constexpr char16_t kEmail[] = u"software\\Vellmar\\Sentrova\\KX_EMAIL";
constexpr char kAvKey[] = "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n";
constexpr char kExchangeKey[] = "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_EXCHANGE]\n";

// Three flags are 1 and the last is "yes", which is no number: it is stored as 0, not skipped.
const std::string kServer =
    "<server><exchange><integrate>1</integrate><action>2</action>"
    "<excludefilesystemfromscanning>1</excludefilesystemfromscanning>"
    "<excludefileextensionsfromscanning>1</excludefileextensionsfromscanning></exchange>"
    "<sqlserver><excludefilesystemfromscanning>1</excludefilesystemfromscanning>"
    "<excludefileextensionsfromscanning>yes</excludefileextensionsfromscanning></sqlserver></server>";

class ServerProtectionTest : public MachineTest {
 protected:
  int ImportContent(const std::string& content) {
    return Import(WriteFile("import.xml", ConfigWithAntivirus("5.4.0", content)));
  }
  // Exports into a fresh empty configuration, so the section returned comes from the registry and
  // not from the imported file.
  std::string ExportServer() {
    const auto file = WriteFile("export.xml", kEmptyConfig);
    EXPECT_EQ(Export(file), 0);
    return ExportedSection(file, "server");
  }
};

TEST_F(ServerProtectionTest, ImportStoresRecordAndFlagsExportCarriesOnlyTheAction) {
  ApplyReg(std::string(kAvKey) + kExchangeKey);
  EXPECT_EQ(ImportContent(kServer), 0);
  EXPECT_EQ(Dword(kExchange, u"integrate"), 1u);
  EXPECT_EQ(Dword(kExchange, u"action"), 2u);
  EXPECT_EQ(Dword(kAv, u"exc_exchange_folders"), 1u);
  EXPECT_EQ(Dword(kAv, u"exc_exchange_ext"), 1u);
  EXPECT_EQ(Dword(kAv, u"exc_sql_folders"), 1u);
  EXPECT_EQ(Dword(kAv, u"exc_sql_ext"), 0u);

  // Only action comes back as imported; integrate and the flags read 0 here although the registry
  // holds 1 for four of them.
  EXPECT_EQ(ExportServer(),
            "server{exchange{integrate=0;action=2;excludefilesystemfromscanning=0;"
            "excludefileextensionsfromscanning=0};sqlserver{excludefilesystemfromscanning=0;"
            "excludefileextensionsfromscanning=0}}");
}

TEST_F(ServerProtectionTest, ExportWithoutTheRecordWritesActionZero) {
  ApplyReg(kAvKey);
  EXPECT_EQ(ExportServer(),
            "server{exchange{integrate=0;action=0;excludefilesystemfromscanning=0;"
            "excludefileextensionsfromscanning=0};sqlserver{excludefilesystemfromscanning=0;"
            "excludefileextensionsfromscanning=0}}");
}

TEST_F(ServerProtectionTest, RefusedRecordFailsTheImportButNotTheOtherSections) {
  // No mail-server component: the record is refused.
  ApplyReg(std::string(kAvKey) + "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_EMAIL]\n");
  // The return value covers the whole import: -1 for the refused record, although scan_smtp from
  // the same file is stored.
  EXPECT_EQ(ImportContent("<email><smtp>1</smtp></email>" + kServer), -1);
  EXPECT_FALSE(KeyExists(kExchange));
  // KX_AV exists here, so the flags are missing because of the refused record, not for want of a
  // key.
  EXPECT_FALSE(Dword(kAv, u"exc_exchange_folders").has_value());
  EXPECT_FALSE(Dword(kAv, u"exc_sql_folders").has_value());
  EXPECT_EQ(Dword(kEmail, u"scan_smtp"), 1u);
  EXPECT_EQ(Dword(kAv, u"enable_force_delete"), 0u);
}

TEST_F(ServerProtectionTest, RecordOnlyWithBothElements) {
  // The seeded 0 differs from the imported integrate of 1, so a write to the record would show.
  ApplyReg(std::string(kAvKey) + kExchangeKey + "\"integrate\"=dword:0\n\"action\"=dword:7\n");
  EXPECT_EQ(
      ImportContent("<server><exchange><integrate>1</integrate></exchange>"
                    "<sqlserver><excludefilesystemfromscanning>1</excludefilesystemfromscanning></sqlserver>"
                    "</server>"),
      0);
  EXPECT_EQ(Dword(kExchange, u"integrate"), 0u);
  EXPECT_EQ(Dword(kExchange, u"action"), 7u);
  EXPECT_EQ(Dword(kAv, u"exc_sql_folders"), 1u);
  // Flags whose elements are absent stay absent instead of becoming 0.
  for (const char16_t* untouched : {u"exc_exchange_folders", u"exc_exchange_ext", u"exc_sql_ext"}) {
    EXPECT_FALSE(Dword(kAv, untouched).has_value()) << U8(untouched);
  }

  // Without the mail-server component, one element alone does not fail.
  ApplyReg("[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_EXCHANGE]\n");
  EXPECT_EQ(ImportContent("<server><exchange><action>3</action></exchange></server>"), 0);
  EXPECT_FALSE(KeyExists(kExchange));
}

}  // namespace
}  // namespace tvx::test
