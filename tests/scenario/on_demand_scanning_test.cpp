// "on_demand_scanning" through the exported functions: where each element
// goes, the grayware bits, the extended signature database by file version,
// and the import of a file that sets everything, and its export.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "scenario/general_on_demand_support.h"

namespace tvx::test {
namespace {

class OnDemandScanningTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ApplyReg(kClientKeys);
  }
  void ImportOnDemand(const std::string& content, const std::string& version = "5.4.0",
                      Partial partial = Partial::kNo) {
    Import(WriteFile("import.xml", ConfigFileText(version, partial, content)));
  }
  std::string ExportOnDemand() {
    const auto file = WriteFile("export.xml", kEmptyConfig);
    EXPECT_EQ(Export(file), 0);
    return ExportedSection(file, "on_demand_scanning", {"automatic_virus_submission", "scan_file_types"});
  }
  // Imports the file that sets every element, then exports with the pass
  // phrase "round trip" into document; the exported file's path.
  std::filesystem::path ImportFullAndExport(pugi::xml_document* document) {
    EXPECT_EQ(Import(CopyFixture("on_demand_full.xml")), 0);
    const auto file = WriteFile("export.xml", kEmptyConfig);
    EXPECT_EQ(Export(file, u"round trip"), 0);
    EXPECT_TRUE(document->load_file(file.c_str()));
    return file;
  }
};

TEST_F(OnDemandScanningTest, ImportOfEveryElementStoresEachValue) {
  ASSERT_EQ(Import(CopyFixture("on_demand_full.xml")), 0);

  const struct {
    const char16_t* name;
    std::uint32_t value;
  } stored[] = {
      {u"enabled", 1},
      {u"notify_sigold", 1},
      {u"removable_scan_option", 1},
      {u"shell", 0},
      {u"disablecsumcal", 1},
      {u"multi_process_limit", 3},
      {u"shell_hide_av_scan", 1},
      {u"shell_hide_av_analyse", 0},
      {u"UseExtremeDB", 0},
      {u"scanaction", 2},
      {u"pause_background_scan", 1},
      {u"allow_admin_to_stop", 1},
      {u"ScanCompressedFile", 1},
      {u"CompressedFileSizeLimit", 20480},
      {u"HeuristicScanLevel", 3},
      {u"HeuristicScanningAction", 2},
      {u"signature_memory_threshold", 16},
      {u"skip_trusted_source_file", 1},
      {u"scanselection", 3},
      {u"inc_no_ext", 1},
  };
  for (const auto& expected : stored)
    EXPECT_EQ(Dword(kAvKey, expected.name), expected.value) << U8(expected.name);
  EXPECT_EQ(AvInfoAdvanced().grayware_mask, 0xFFFCu);
  EXPECT_EQ(AvInfoAdvanced().use_extreme_db, 0u);
  general_info general{};
  cfg_get_general_info(&general);
  EXPECT_EQ(general.av_enabled, 1u);
  EXPECT_EQ(Dword(kSubmitKey, u"auto_submit_heuristic"), 1u);
  EXPECT_EQ(String(kSubmitKey, u"smtp_server"), u"mail.example.org");
  EXPECT_EQ(Dword(kSubmitKey, u"use_default"), 0u);
  EXPECT_EQ(String(kSubmitKey, u"auth_name"), u"scanner@example.org");
  EXPECT_EQ(String(kSubmitKey, u"auth_pass"), u"s3cr&t <x>");
  EXPECT_EQ(Dword(kSubmitKey, u"auth_method"), 1u);
  std::uint32_t flag = 0;
  EXPECT_EQ(ScanList(0, 0, &flag), (std::vector<std::string>{"exe", "dll", "com"}));
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(ScanList(0, 1), (std::vector<std::string>{"log", "tmp"}));
  EXPECT_EQ(ScanList(0, 2), (std::vector<std::string>{"C:\\data\\a.txt", "D:\\backup\\"}));
}

TEST_F(OnDemandScanningTest, ExportAfterImportOfEveryElementGivesTheValuesBack) {
  pugi::xml_document document;
  ImportFullAndExport(&document);
  const pugi::xml_node antivirus = document.child("sentrova_configuration").child("antivirus");
  std::string general_settings;
  for (const char* name :
       {"enabled", "signature_expired_notification", "scan_on_insertion", "shell_integration",
        "skyvane_analytics", "multi_process_limit", "advanced_shell_integration"}) {
    general_settings += Flatten(antivirus.child(name)) + ";";
  }
  EXPECT_EQ(general_settings,
            "enabled=1;signature_expired_notification=1;scan_on_insertion=1;shell_integration=0;"
            "skyvane_analytics=0;multi_process_limit=3;advanced_shell_integration{hide_av_scan=1;hide_av_"
            "analyse=0};");
  // The general settings come first, in this order.
  std::string leading;
  int count = 0;
  for (pugi::xml_node child = antivirus.first_child(); child && count < 7;
       child = child.next_sibling(), ++count) {
    leading += std::string(child.name()) + " ";
  }
  EXPECT_EQ(leading,
            "enabled signature_expired_notification scan_on_insertion shell_integration skyvane_analytics "
            "multi_process_limit advanced_shell_integration ");

  EXPECT_EQ(
      Flatten(antivirus.child("on_demand_scanning"), {"username", "password"}),
      "on_demand_scanning{use_extreme_db=0;on_virus_found=2;pause_on_battery_power=1;allow_admin_to_stop=1;"
      "signature_load_memory_threshold=16;skip_trusted_source_file=1;"
      "automatic_virus_submission{enabled=1;smtp_server=mail.example.org;username;password};"
      "compressed_files{scan=1;maxsize=20480};riskware{enabled=1};adware{enabled=0};"
      "heuristic_scanning{level=3;action=2};"
      "scan_file_types{all_files=0;file_types{extensions=exe,dll,com;include_files_with_no_extension=1}};"
      "exclusions=}");
}

TEST_F(OnDemandScanningTest, ExportedSubmissionAccountIsSealedWithThePassPhrase) {
  pugi::xml_document document;
  const std::filesystem::path file = ImportFullAndExport(&document);
  const pugi::xml_node submission =
      ExportedElement(document, "on_demand_scanning/automatic_virus_submission");
  const std::string username = submission.child_value("username");
  const std::string password = submission.child_value("password");
  const std::regex encrypted("EncX [0-9A-F]+");
  EXPECT_TRUE(std::regex_match(username, encrypted)) << username;
  EXPECT_TRUE(std::regex_match(password, encrypted)) << password;
  EXPECT_EQ(DecryptValue(username, u"round trip"), "scanner@example.org");
  EXPECT_EQ(DecryptValue(password, u"round trip"), "s3cr&t <x>");
  EXPECT_EQ(ReadFile(file).find("scanner@example.org"), std::string::npos);
}

TEST_F(OnDemandScanningTest, GraywareMaskExport) {
  // Any bit from 2 to 15 turns riskware on, as 0x4 and 0x8000 show, and bit 1 turns adware on.
  // Bits 0 and 16, set in 0x10001, belong to neither.
  const struct {
    const char* mask;
    const char* expected;
  } cases[] = {
      {"00000004", "riskware{enabled=1};adware{enabled=0}"},
      {"00000002", "riskware{enabled=0};adware{enabled=1}"},
      {"00010001", "riskware{enabled=0};adware{enabled=0}"},
      {"00008000", "riskware{enabled=1};adware{enabled=0}"},
  };
  for (const auto& c : cases) {
    ApplyReg(
        std::string("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"GraywareMask\"=dword:") +
        c.mask + "\n");
    const std::string exported = ExportOnDemand();
    EXPECT_NE(exported.find(c.expected), std::string::npos) << c.mask << ": " << exported;
  }
}

TEST_F(OnDemandScanningTest, GraywareImportChangesOnlyItsBits) {
  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"GraywareMask\"=dword:0001ffff\n");
  ImportOnDemand(
      "<on_demand_scanning><riskware><enabled>0</enabled></riskware>"
      "<adware><enabled>1</enabled></adware></on_demand_scanning>");
  // Riskware off clears bits 2 to 15, so 0x1FFFF becomes 0x10003. Adware on sets bit 1, which was
  // set already; bits 0 and 16 are kept.
  EXPECT_EQ(AvInfoAdvanced().grayware_mask, 0x10003u);

  ImportOnDemand("<on_demand_scanning><adware><enabled>true</enabled></adware></on_demand_scanning>");
  // "true" is not "1" and counts as off, so bit 1 is cleared: 0x10003 becomes 0x10001.
  EXPECT_EQ(AvInfoAdvanced().grayware_mask, 0x10001u);

  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"GraywareMask\"=dword:80000001\n");
  ImportOnDemand("<on_demand_scanning><riskware><enabled>1</enabled></riskware></on_demand_scanning>");
  // Riskware on sets all of its bits: 0x80000001 | 0xFFFC is 0x8000FFFD. Bit 1 stays clear because
  // the file has no adware element.
  EXPECT_EQ(AvInfoAdvanced().grayware_mask, 0x8000FFFDu);

  // Neither element: the mask stays as it is.
  ImportOnDemand("<on_demand_scanning/>");
  EXPECT_EQ(AvInfoAdvanced().grayware_mask, 0x8000FFFDu);
}

TEST_F(OnDemandScanningTest, ExtremeDatabaseByFileVersion) {
  // Neither 0 nor 1, so a value the import left alone differs from one it wrote. It must equal the
  // number seeded in the loop below.
  constexpr std::uint32_t kUntouched = 7;
  // From 5.0.7 on the element decides, and when it is absent a full file stores 1 while a partial
  // one changes nothing. For older versions 1 is stored even if the element says 0. Parts compare
  // as numbers, so 5.0.10 and 10.0.0 are newer than 5.0.7, whereas an empty version, "5.0" and
  // "5.00.7" are treated as older.
  const struct {
    const char* version;
    Partial partial;
    const char* element;  // null: absent
    std::uint32_t stored;
  } cases[] = {
      {"5.0.6", Partial::kNo, "0", 1},      {"5.0.7", Partial::kNo, "0", 0},
      {"5.2.0", Partial::kYes, "0", 0},     {"6.0.0", Partial::kYes, "1", 1},
      {"4.3.2", Partial::kYes, "0", 1},     {"", Partial::kYes, "0", 1},
      {"5.4.0", Partial::kNo, nullptr, 1},  {"5.4.0", Partial::kYes, nullptr, kUntouched},
      {"5.0.6", Partial::kYes, nullptr, 1}, {"5.4.0", Partial::kNo, "true", 0},
      {"10.0.0", Partial::kNo, "0", 0},     {"5.0", Partial::kNo, "0", 1},
      {"5.0.10", Partial::kNo, "0", 0},     {"5.00.7", Partial::kNo, "0", 1},
  };
  for (const auto& c : cases) {
    // The run context and the stored value are set anew for each case, so that an earlier case
    // cannot decide the result.
    ResetRunContext();
    ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"UseExtremeDB\"=dword:00000007\n");
    const std::string element =
        c.element == nullptr ? "" : std::string("<use_extreme_db>") + c.element + "</use_extreme_db>";
    ImportOnDemand("<on_demand_scanning>" + element + "</on_demand_scanning>", c.version, c.partial);
    const std::string label = std::string(c.version) + " " + (c.element ? c.element : "(absent)");
    EXPECT_EQ(Dword(kAvKey, u"UseExtremeDB"), c.stored) << label;
    EXPECT_EQ(AvInfoAdvanced().use_extreme_db, c.stored) << label;
  }
}

TEST_F(OnDemandScanningTest, WithoutTheSectionOnlyTheExtremeDatabaseIsSet) {
  // Mask 6 has a bit of riskware and the bit of adware set, so clearing either would show.
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"GraywareMask\"=dword:00000006\n"
      "\"scanaction\"=dword:00000001\n");
  StoreScanList(0, 2, {u"C:\\keep\\"});
  ImportOnDemand("", "5.4.0", Partial::kNo);
  EXPECT_EQ(Dword(kAvKey, u"UseExtremeDB"), 1u);
  EXPECT_EQ(AvInfoAdvanced().use_extreme_db, 1u);
  EXPECT_EQ(AvInfoAdvanced().grayware_mask, 6u);
  EXPECT_EQ(Dword(kAvKey, u"scanaction"), 1u);
  // No default is written on import; the 8 that an export shows for a missing threshold is filled
  // in at export.
  EXPECT_FALSE(Dword(kAvKey, u"signature_memory_threshold").has_value());
  EXPECT_EQ(ScanList(0, 2), std::vector<std::string>{"C:\\keep\\"});
}

TEST_F(OnDemandScanningTest, NumbersAndBooleansFromOddTexts) {
  // Numbers skip leading blanks and stop at the first character that does not fit: "12abc" gives
  // 12, and "0X1F" gives 0 because the hex prefix needs a small x. "-1" wraps to 4294967295, and a
  // number too large ends at that same maximum. A child element is no text and gives 0. A boolean
  // is 1 for exactly "1", so " 1" is the number 1 but the boolean 0.
  const struct {
    const char* text;
    std::uint32_t as_number;
    std::uint32_t as_boolean;
  } cases[] = {
      {"0x20", 32, 0}, {"0X1F", 0, 0},         {"12abc", 12, 0},
      {" 7", 7, 0},    {"-1", 4294967295u, 0}, {"99999999999", 4294967295u, 0},
      {"", 0, 0},      {"<x>1</x>", 0, 0},     {"1", 1, 1},
      {"true", 0, 0},  {" 1", 1, 0},
  };
  for (const auto& c : cases) {
    // One text goes into five elements. Three of them are read as numbers and two as booleans,
    // even though skip_trusted_source_file looks like a switch.
    ImportOnDemand(std::string("<on_demand_scanning><signature_load_memory_threshold>") + c.text +
                   "</signature_load_memory_threshold><skip_trusted_source_file>" + c.text +
                   "</skip_trusted_source_file><on_virus_found>" + c.text +
                   "</on_virus_found><pause_on_battery_power>" + c.text +
                   "</pause_on_battery_power><compressed_files><scan>" + c.text +
                   "</scan></compressed_files></on_demand_scanning>");
    EXPECT_EQ(Dword(kAvKey, u"signature_memory_threshold"), c.as_number) << c.text;
    EXPECT_EQ(Dword(kAvKey, u"skip_trusted_source_file"), c.as_number) << c.text;
    EXPECT_EQ(Dword(kAvKey, u"scanaction"), c.as_number) << c.text;
    EXPECT_EQ(Dword(kAvKey, u"pause_background_scan"), c.as_boolean) << c.text;
    EXPECT_EQ(Dword(kAvKey, u"ScanCompressedFile"), c.as_boolean) << c.text;
  }
}

TEST_F(OnDemandScanningTest, HeuristicLevelIsCappedAtFour) {
  const struct {
    const char* text;
    // The cap applies to the number as read, without sign: "0x5" is 5 and "-1" is 4294967295, and
    // both become 4.
    std::uint32_t stored;
  } cases[] = {{"9", 4}, {"3", 3}, {"4", 4}, {"0x5", 4}, {"-1", 4}, {"", 0}};
  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"HeuristicScanningAction\"=dword:2\n");
  for (const auto& c : cases) {
    ImportOnDemand(std::string("<on_demand_scanning><heuristic_scanning><level>") + c.text +
                   "</level></heuristic_scanning></on_demand_scanning>");
    EXPECT_EQ(Dword(kAvKey, u"HeuristicScanLevel"), c.stored) << c.text;
  }
  // The files carried a level but no action, so the action seeded before the loop must still be
  // there, although they were full files.
  EXPECT_EQ(Dword(kAvKey, u"HeuristicScanningAction"), 2u);
}

TEST_F(OnDemandScanningTest, MemoryThresholdDefaultsToEightAndExclusionsAreNeverExported) {
  // Both lists of exclusions are filled, so that the empty exclusions element expected below
  // cannot come from a lack of entries.
  StoreScanList(0, 2, {u"C:\\secret\\"});
  StoreScanList(0, 1, {u"log"});
  EXPECT_EQ(
      ExportOnDemand(),
      "on_demand_scanning{use_extreme_db=0;on_virus_found=0;pause_on_battery_power=0;allow_admin_to_stop=0;"
      "signature_load_memory_threshold=8;skip_trusted_source_file=0;automatic_virus_submission;"
      "compressed_files{scan=0;maxsize=0};riskware{enabled=0};adware{enabled=0};"
      "heuristic_scanning{level=0;action=0};scan_file_types;exclusions=}");
}

TEST_F(OnDemandScanningTest, KeyThatDoesNotOpenLeavesOnlyTheRecordAndListStepsToTakeEffect) {
  // The leading minus deletes the key that SetUp created.
  ApplyReg("[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n");
  ImportOnDemand(
      "<on_demand_scanning><on_virus_found>2</on_virus_found>"
      "<signature_load_memory_threshold>4</signature_load_memory_threshold><adware><enabled>1</enabled></"
      "adware>"
      "<exclusions><folder>C:\\x</folder></exclusions></on_demand_scanning>",
      "5.4.0", Partial::kYes);
  // A missing value here also shows that the import did not create the key again to store it.
  EXPECT_FALSE(Dword(kAvKey, u"scanaction").has_value());
  EXPECT_FALSE(Dword(kAvKey, u"signature_memory_threshold").has_value());
  // The record does not depend on the key: adware sets bit 1 in it, which gives 2.
  EXPECT_EQ(AvInfoAdvanced().grayware_mask, 2u);
  // A folder is stored with a closing backslash, which the file did not have.
  EXPECT_EQ(ScanList(0, 2), std::vector<std::string>{"C:\\x\\"});
}

}  // namespace
}  // namespace tvx::test
