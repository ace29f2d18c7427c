// The general settings (first children of "antivirus") through the exported
// functions, and the shell integration of installed clients 4.3.0 to 4.3.5.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scenario/general_on_demand_support.h"
#include "sections/sections.h"

namespace tvx::test {
namespace {

constexpr char kAvKeyReg[] = "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n";
constexpr char kInstaller[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\Installer\\";
constexpr char kCode1[] = "{6F1C8B52-3A9E-4D47-9B1E-52A7C0D3E811}";
constexpr char kCode3[] = "{0B7E2D94-6C15-4F3A-8E62-1D9F4A7B3C20}";
constexpr char kCode4[] = "{A43D9F0E-2B68-4C7D-95A1-7E3C6B2F8D45}";

class GeneralSettingsTest : public MachineTest {
 protected:
  void ImportGeneral(const std::string& content, const std::string& version = "5.4.0") {
    ASSERT_EQ(Import(WriteFile("import.xml", ConfigFileText(version, Partial::kYes, content))), 0);
  }
  // The general settings of an export, flattened.
  std::string ExportGeneral() {
    const auto file = WriteFile("export.xml", kEmptyConfig);
    EXPECT_EQ(Export(file), 0);
    pugi::xml_document document;
    if (!document.load_file(file.c_str())) return "(file does not parse)";
    const pugi::xml_node antivirus = document.child("sentrova_configuration").child("antivirus");
    std::string out;
    for (const char* name :
         {"enabled", "signature_expired_notification", "scan_on_insertion", "shell_integration",
          "skyvane_analytics", "multi_process_limit", "advanced_shell_integration"}) {
      out += Flatten(antivirus.child(name)) + ";";
    }
    return out;
  }
  // The section alone, without the rest of an export (which encrypts the
  // submission account, slowly).
  static std::string GeneralSection() {
    pugi::xml_document document;
    const pugi::xml_node antivirus = document.append_child("antivirus");
    trevaux::ExportGeneralSettings(antivirus);
    return Flatten(antivirus);
  }
};

TEST_F(GeneralSettingsTest, ExportReadsRecordsAndValues) {
  ApplyReg(
      std::string(kAvKeyReg) +
      "\"enabled\"=dword:1\n\"removable_scan_option\"=dword:1\n\"shell\"=dword:1\n\"notify_sigold\"=dword:1\n"
      "\"disablecsumcal\"=dword:1\n\"multi_process_limit\"=dword:4\n\"shell_hide_av_scan\"=dword:2\n");
  EXPECT_EQ(ExportGeneral(),
            "enabled=1;signature_expired_notification=1;scan_on_insertion=1;shell_integration=1;"
            "skyvane_analytics=0;multi_process_limit=4;advanced_shell_integration{hide_av_scan=1;hide_av_"
            "analyse=0};");
}

TEST_F(GeneralSettingsTest, ExportPresetsForMissingValues) {
  if (!ServicesAreEmulated()) GTEST_SKIP() << "the test machine has the client installed (tests/windows)";
  // notify_sigold other than 1 is off; missing disablecsumcal means analytics
  // on; a missing process limit in an existing key is 1.
  ApplyReg(std::string(kAvKeyReg) + "\"notify_sigold\"=dword:2\n");
  EXPECT_EQ(ExportGeneral(),
            "enabled=0;signature_expired_notification=0;scan_on_insertion=0;shell_integration=0;"
            "skyvane_analytics=1;multi_process_limit=1;advanced_shell_integration{hide_av_scan=0;hide_av_"
            "analyse=0};");
}

TEST_F(GeneralSettingsTest, ExportWithoutTheKeyKeepsThePresets) {
  // The export driver writes no antivirus element without the key; the
  // section itself still has its presets.
  EXPECT_EQ(GeneralSection(),
            "antivirus{enabled=0;signature_expired_notification=0;scan_on_insertion=0;shell_integration=0;"
            "skyvane_analytics=1;multi_process_limit=0;advanced_shell_integration{hide_av_scan=0;hide_av_"
            "analyse=0}}");
}

TEST_F(GeneralSettingsTest, ShellIntegrationOfInstalledClientVersions) {
  if (!ServicesAreEmulated()) GTEST_SKIP() << "the real installer answers here (tests/windows)";
  const struct {
    std::string installed;  // .reg lines of the installer emulation
    bool shell_value_missing;
    const char* expected;
  } cases[] = {
      // Without a stored "shell" value the record says 0; clients 4.3.0 to
      // 4.3.5 take the missing value as on.
      {"", true, "0"},
      {std::string(kInstaller) + kCode1 + "]\n\"VersionString\"=\"4.3.5.1200\"\n", true, "1"},
      {std::string(kInstaller) + kCode1 + "]\n\"VersionString\"=\"4.3\"\n", true, "1"},
      {std::string(kInstaller) + kCode1 + "]\n\"VersionString\"=\"4.3.6\"\n", true, "0"},
      {std::string(kInstaller) + kCode1 + "]\n\"VersionString\"=\"4.4.0\"\n", true, "0"},
      {std::string(kInstaller) + kCode1 + "]\n\"VersionString\"=\"5.3.1\"\n", true, "0"},
      {std::string(kInstaller) + kCode1 + "]\n\"VersionString\"=\"4.3.2\"\n", false, "0"},
      // The codes are asked in their order; the first installed one counts.
      {std::string(kInstaller) + kCode4 + "]\n\"VersionString\"=\"4.3.1\"\n", true, "1"},
      {std::string(kInstaller) + kCode3 + "]\n\"VersionString\"=\"5.0.0\"\n" + kInstaller + kCode4 +
           "]\n\"VersionString\"=\"4.3.1\"\n",
       true, "0"},
      // A key without a version is no installed product.
      {std::string(kInstaller) + kCode1 + "]\n" + kInstaller + kCode3 + "]\n\"VersionString\"=\"4.3.0\"\n",
       true, "1"},
  };
  for (const auto& c : cases) {
    ApplyReg(
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\Installer]\n"
        "[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n" +
        std::string(kAvKeyReg) + (c.shell_value_missing ? "" : "\"shell\"=dword:0\n") + c.installed);
    const std::string exported = GeneralSection();
    EXPECT_NE(exported.find(std::string("shell_integration=") + c.expected + ";"), std::string::npos)
        << c.installed << exported;
  }
}

TEST_F(GeneralSettingsTest, ImportWritesValuesAndRecord) {
  ApplyReg(kAvKeyReg);
  ImportGeneral(
      "<enabled>1</enabled><signature_expired_notification>1</signature_expired_notification>"
      "<scan_on_insertion>1</scan_on_insertion><shell_integration>1</shell_integration>"
      "<skyvane_analytics>5</skyvane_analytics><multi_process_limit>0x10</multi_process_limit>"
      "<advanced_shell_integration><hide_av_scan>1</hide_av_scan><hide_av_analyse>1</hide_av_analyse>"
      "</advanced_shell_integration>");
  const struct {
    const char16_t* name;
    std::uint32_t value;
  } stored[] = {{u"enabled", 1},
                {u"notify_sigold", 1},
                {u"removable_scan_option", 1},
                {u"shell", 1},
                {u"disablecsumcal", 0},
                {u"multi_process_limit", 16},
                {u"shell_hide_av_scan", 1},
                {u"shell_hide_av_analyse", 1}};
  for (const auto& expected : stored)
    EXPECT_EQ(Dword(kAvKey, expected.name), expected.value) << U8(expected.name);
  general_info general{};
  cfg_get_general_info(&general);
  EXPECT_EQ(general.av_enabled, 1u);
}

TEST_F(GeneralSettingsTest, ImportOfOddElements) {
  ApplyReg(std::string(kAvKeyReg) +
           "\"enabled\"=dword:1\n\"shell\"=dword:1\n\"shell_hide_av_scan\"=dword:1\n\"shell_hide_av_"
           "analyse\"=dword:1\n"
           "\"notify_sigold\"=dword:1\n\"removable_scan_option\"=dword:1\n");
  // Empty "enabled" stores 0 in both places; empty shell elements and shell
  // elements that hold elements write nothing; other booleans that are not
  // "1" store 0.
  ImportGeneral(
      "<enabled/><shell_integration></shell_integration>"
      "<signature_expired_notification>true</signature_expired_notification>"
      "<scan_on_insertion> 1</scan_on_insertion>"
      "<advanced_shell_integration><hide_av_scan><x>0</x></hide_av_scan><hide_av_analyse>yes</"
      "hide_av_analyse>"
      "</advanced_shell_integration><skyvane_analytics>0</skyvane_analytics>");
  EXPECT_EQ(Dword(kAvKey, u"enabled"), 0u);
  general_info general{};
  cfg_get_general_info(&general);
  EXPECT_EQ(general.av_enabled, 0u);
  EXPECT_EQ(Dword(kAvKey, u"shell"), 1u);
  EXPECT_EQ(Dword(kAvKey, u"shell_hide_av_scan"), 1u);
  // A single text that is not "1" or "0" is read into a value that starts
  // at false.
  EXPECT_EQ(Dword(kAvKey, u"shell_hide_av_analyse"), 0u);
  EXPECT_EQ(Dword(kAvKey, u"notify_sigold"), 0u);
  EXPECT_EQ(Dword(kAvKey, u"removable_scan_option"), 0u);
  EXPECT_EQ(Dword(kAvKey, u"disablecsumcal"), 1u);
  EXPECT_FALSE(Dword(kAvKey, u"multi_process_limit").has_value());

  // Blank content, as a pretty-printed file has it, is no text either.
  ImportGeneral("<shell_integration>\n    </shell_integration>");
  EXPECT_EQ(Dword(kAvKey, u"shell"), 1u);
}

TEST_F(GeneralSettingsTest, ProcessLimitZeroFromFilesBefore524) {
  const struct {
    const char* version;
    const char* limit;
    std::uint32_t stored;
  } cases[] = {{"5.2.3", "0", 1}, {"5.2.4", "0", 0}, {"5.3.0", "0", 0}, {"4.3.2", "", 1}, {"5.2.3", "2", 2}};
  for (const auto& c : cases) {
    ApplyReg(kAvKeyReg);
    ImportGeneral(std::string("<multi_process_limit>") + c.limit + "</multi_process_limit>", c.version);
    EXPECT_EQ(Dword(kAvKey, u"multi_process_limit"), c.stored) << c.version << " " << c.limit;
  }
}

TEST_F(GeneralSettingsTest, ImportCreatesTheMissingKey) {
  ASSERT_FALSE(KeyExists(kAvKey));
  ImportGeneral("<enabled>1</enabled><multi_process_limit>2</multi_process_limit>");
  EXPECT_EQ(Dword(kAvKey, u"enabled"), 1u);
  EXPECT_EQ(Dword(kAvKey, u"multi_process_limit"), 2u);
}

}  // namespace
}  // namespace tvx::test
