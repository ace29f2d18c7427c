// The "quarantine" and "system" elements through the exported functions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scenario/section_file.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

// Seeds the antivirus registry key with ApplyReg, runs whole-file imports and exports on it, and
// compares stored values or flattened sections. Values stay in the registry between the steps of
// one test, so each import starts from what the step before it left. An export reads those values
// back into a fresh file, which ties both directions together in the last test.
constexpr char16_t kAv[] = u"software\\Vellmar\\Sentrova\\KX_AV";
constexpr char kAvKey[] = "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n";

class QuarantineTest : public MachineTest {
 protected:
  // Puts root_extra directly before the antivirus element, making it a sibling under the root. The
  // marker has to occur in the generated text, since insert throws when find returns npos.
  void ImportContent(const std::string& content, const std::string& root_extra = "") {
    std::string text = ConfigWithAntivirus("5.4.0", content);
    text.insert(text.find("<antivirus>"), root_extra);
    Import(WriteFile("import.xml", text));
  }
  // Starts from an empty configuration on each call, so nothing of an earlier export remains. The
  // bar keeps an absent system section visible as an empty right half.
  std::string ExportFile(bool install) {
    const auto file = WriteFile("export.xml", kEmptyConfig);
    if (install) {
      EXPECT_EQ(Advanced(file, u"export-install"), 0);
    } else {
      EXPECT_EQ(Export(file), 0);
    }
    return ExportedSection(file, "quarantine") + "|" + ExportedSection(file, "system");
  }
};

TEST_F(QuarantineTest, ExportPresetsAndStoredValues) {
  ApplyReg(kAvKey);
  EXPECT_EQ(ExportFile(false), "quarantine{cullage=100;force_delete=0}|");
  // The automatic-deletion flag is not exported; the day count is.
  ApplyReg(std::string(kAvKey) +
           "\"auto_del_quarant_days\"=dword:0000001e\n\"enable_force_delete\"=dword:1\n"
           "\"enable_auto_del_quarant\"=dword:0\n\"lastscantime\"=dword:65f1a2b3\n");
  // 0x1e is 30 days. lastscantime is stored too, yet a plain export leaves it out; the
  // export-install below adds it.
  EXPECT_EQ(ExportFile(false), "quarantine{cullage=30;force_delete=1}|");
  EXPECT_EQ(ExportFile(true), "quarantine{cullage=30;force_delete=1}|system{last_scan=1710334643}");
}

TEST_F(QuarantineTest, ImportOfCullageAndForceDelete) {
  struct Case {
    const char* what;
    const char* content;
    std::optional<std::uint32_t> enable_auto, days, force;
  };
  const Case cases[] = {
      {"day count", "<quarantine><cullage>30</cullage><force_delete>1</force_delete></quarantine>", 1, 30, 1},
      {"empty day count", "<quarantine><cullage/></quarantine>", 1, 0, 0},
      {"no quarantine element", "", 0, 12, 0},
      {"force delete only", "<quarantine><force_delete>0x2</force_delete></quarantine>", 0, 12, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApplyReg(std::string(kAvKey) +
             "\"auto_del_quarant_days\"=dword:0000000c\n\"enable_force_delete\"=dword:1\n"
             "\"enable_auto_del_quarant\"=dword:0\n");
    // Before each import the key holds 12 days, forced deletion 1 and automatic deletion 0.
    // Without a cullage element the 12 survives, but forced deletion is written as 0 when its
    // element is absent.
    ImportContent(c.content);
    EXPECT_EQ(Dword(kAv, u"enable_auto_del_quarant"), c.enable_auto);
    EXPECT_EQ(Dword(kAv, u"auto_del_quarant_days"), c.days);
    EXPECT_EQ(Dword(kAv, u"enable_force_delete"), c.force);
  }

  // A partial configuration also switches forced deletion off.
  ApplyReg(std::string(kAvKey) + "\"enable_force_delete\"=dword:1\n");
  ImportContent("", "<partial_configuration>1</partial_configuration>\n");
  EXPECT_EQ(Dword(kAv, u"enable_force_delete"), 0u);
}

TEST_F(QuarantineTest, LastScanTimeAndRoundTrip) {
  ApplyReg(std::string(kAvKey) + "\"lastscantime\"=dword:00000005\n");
  ImportContent("<system/>");
  // An absent last_scan leaves the stored 5 alone, while an explicit 0 replaces it.
  EXPECT_EQ(Dword(kAv, u"lastscantime"), 5u);
  ImportContent("<system><last_scan>0</last_scan></system>");
  EXPECT_EQ(Dword(kAv, u"lastscantime"), 0u);

  ImportContent(
      "<quarantine><cullage>45</cullage><force_delete>1</force_delete></quarantine>"
      "<system><last_scan>1700000000</last_scan></system>");
  EXPECT_EQ(ExportFile(true), "quarantine{cullage=45;force_delete=1}|system{last_scan=1700000000}");
}

}  // namespace
}  // namespace tvx::test
