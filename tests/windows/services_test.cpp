// The module on the real Windows services (run under Wine by
// scripts/test-windows): the installer's records of a package installed
// before the tests, the security center's connection, the module's own
// string resources in the thread's UI language, and version resources.
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <regtext.h>
#include <tvx/installer.h>
#include <tvx/string_resources.h>
#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include "products/enumeration.h"
#include "sections/installed_version.h"
#include "support/emulated_wmi_win32.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

constexpr char kAvKeyReg[] = "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n";

std::u16string FromWide(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

// The folder of this test program, where the build puts every program and DLL.
std::u16string ProgramFolder() {
  std::array<wchar_t, MAX_PATH> path{};
  const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  std::u16string folder = FromWide(path.data()).substr(0, length);
  return folder.substr(0, folder.find_last_of(u'\\') + 1);
}

class WindowsServicesTest : public MachineTest {};

// scripts/test-windows installs a package of version 4.3.5.12 under the third
// upgrade code; the first two codes have nothing installed.
TEST_F(WindowsServicesTest, InstalledClientVersionComesFromTheInstaller) {
  char16_t product[tvx::msi::kGuidChars] = {};
  ASSERT_EQ(tvx::msi::EnumRelatedProducts(u"" TVX_MSI_UPGRADE_CODE, 0, 0, product), tvx::msi::kOk)
      << "the test package is not installed (scripts/test-windows installs it)";
  char16_t version[32] = {};
  std::uint32_t chars = 32;
  ASSERT_EQ(tvx::msi::GetProductInfo(product, tvx::msi::kVersionStringProperty, version, &chars),
            tvx::msi::kOk);
  EXPECT_EQ(std::u16string(version), u"4.3.5.12");
  // Too small a buffer: the length needed, without the terminator.
  char16_t small[4] = {};
  chars = 4;
  EXPECT_EQ(tvx::msi::GetProductInfo(product, tvx::msi::kVersionStringProperty, small, &chars),
            tvx::msi::kMoreData);
  EXPECT_EQ(chars, 8u);
  EXPECT_EQ(tvx::msi::EnumRelatedProducts(u"" TVX_MSI_UPGRADE_CODE, 0, 1, product), tvx::msi::kNoMoreItems);

  const trevaux::ClientVersion installed = trevaux::QueryInstalledClientVersion();
  EXPECT_EQ(installed.major, 4u);
  EXPECT_EQ(installed.minor, 3u);
  EXPECT_EQ(installed.build, 5u);
  EXPECT_EQ(installed.revision, 12u);
}

// Client versions 4.3.0 to 4.3.5 keep the shell flag in the value itself,
// which counts as on while it is missing; the settings record says off.
TEST_F(WindowsServicesTest, ExportOnAnInstalled435UsesTheShellValue) {
  ApplyReg(kAvKeyReg);
  const auto file = WriteFile("config.xml", "<sentrova_configuration></sentrova_configuration>");
  ASSERT_EQ(Export(file), 0);
  EXPECT_NE(ReadFile(file).find("<shell_integration>1</shell_integration>"), std::string::npos)
      << ReadFile(file);
  ApplyReg(std::string(kAvKeyReg) + "\"shell\"=dword:0\n");
  ASSERT_EQ(Export(file), 0);
  EXPECT_NE(ReadFile(file).find("<shell_integration>0</shell_integration>"), std::string::npos)
      << ReadFile(file);
}

// Wine (like Windows Server) has no security-center namespace: nothing is
// counted, the list stays unset, and import switches real-time scanning on
// even under the "disable" policy.
TEST_F(WindowsServicesTest, WithoutASecurityCenterNothingCountsAndImportGoesAhead) {
  wmi::ServeProducts(nullptr);
  tvx::sc::WmiServices* services = nullptr;
  EXPECT_LT(trevaux::ConnectSecurityCenter(&services), 0);
  EXPECT_EQ(services, nullptr);

  char16_t* names = nullptr;
  EXPECT_EQ(trevaux::Enum3rdPartProgram(&names, false), 0);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(trevaux::Enum3rdPartProgram(&names, true), 0);
  EXPECT_EQ(names, nullptr);

  ApplyReg(std::string(kAvKeyReg) + "\"enabled\"=dword:1\n");
  const auto file = WriteFile(
      "config.xml",
      "<sentrova_configuration><sentrova_version>5.4.0</sentrova_version><antivirus><real_time_protection>"
      "<enabled>1</enabled><conflicting_rtp_action>disable</conflicting_rtp_action>"
      "</real_time_protection></antivirus></sentrova_configuration>");
  EXPECT_EQ(Import(file), 0);
  EXPECT_EQ(Dword(u"software\\Vellmar\\Sentrova\\KX_FMON", u"enabled"), 1u);
  EXPECT_NE(LogText().find("Enum3rdPartProgram() returned 0\n"), std::string::npos) << LogText();
}

TEST_F(WindowsServicesTest, CompanyNameFollowsTheTranslationTable) {
  const std::u16string probe = ProgramFolder() + u"" TVX_VELLMAR_PROBE_PATH;
  char16_t company[256] = {};
  // The probe lists German before US English; US English is preferred.
  ASSERT_TRUE(trevaux::GetFileCompanyName(probe.c_str(), company, 256));
  EXPECT_EQ(std::u16string(company), u"Vellmar Inc.");

  // No version resource (this test program has none), no file at all.
  const std::u16string self = ProgramFolder() + u"windows_tests.exe";
  EXPECT_FALSE(trevaux::GetFileCompanyName(self.c_str(), company, 256));
  EXPECT_FALSE(trevaux::GetFileCompanyName((ProgramFolder() + u"missing.exe").c_str(), company, 256));
  EXPECT_FALSE(trevaux::GetFileCompanyName(nullptr, company, 256));
}

// The descriptions of the scans the module creates come from trevaux.dll's
// string table, in the language the resource loader picks for the thread.
class StringResourcesTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    module_ = ::LoadLibraryW(L"trevaux.dll");
    ASSERT_NE(module_, nullptr);
    previous_language_ = ::GetThreadUILanguage();
    previous_locale_ = ::GetThreadLocale();
  }
  void TearDown() override {
    SelectLanguage(previous_language_);
    ::SetThreadLocale(previous_locale_);
    if (module_ != nullptr) ::FreeLibrary(module_);
    MachineTest::TearDown();
  }
  // Windows picks resources by the thread's UI language; Wine's loader goes by
  // the thread locale. Both are set so that either loader sees the language.
  static void SelectLanguage(LANGID language) {
    ::SetThreadUILanguage(language);
    ::SetThreadLocale(MAKELCID(language, SORT_DEFAULT));
  }
  static std::u16string Description(std::uint32_t id) {
    char16_t text[256] = {};
    const int length = tvx::res::LoadModuleString(u"trevaux.dll", id, text, 256);
    return std::u16string(text, static_cast<std::size_t>(length));
  }

  HMODULE module_ = nullptr;
  LANGID previous_language_ = 0;
  LCID previous_locale_ = 0;
};

TEST_F(StringResourcesTest, GermanAndJapaneseDescriptions) {
  struct Case {
    LANGID language;
    const char16_t* full;
    const char16_t* quick;
    const char16_t* directory;
  };
  const Case cases[] = {
      {0x0407, u"Kompletter Scan", u"Schnelles Durchsuchen", u"Verzeichnis Durchsuchen"},
      {0x0411, u"フルスキャン", u"クイックスキャン", u"ディレクトリスキャン"},
      {0x0409, u"Full scan", u"Quick scan", u"Directory scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    SelectLanguage(c.language);
    EXPECT_EQ(Description(4), c.full);
    EXPECT_EQ(Description(5), c.quick);
    EXPECT_EQ(Description(6), c.directory);
  }
  // Cut to the caller's buffer, always terminated.
  SelectLanguage(0x0407);
  char16_t text[5] = {u'x', u'x', u'x', u'x', u'x'};
  EXPECT_EQ(tvx::res::LoadModuleString(u"trevaux.dll", 4, text, 5), 4);
  EXPECT_EQ(std::u16string(text), u"Komp");
  EXPECT_EQ(tvx::res::LoadModuleString(u"trevaux.dll", 7, text, 5), 0);
  EXPECT_EQ(text[0], u'\0');
  EXPECT_EQ(tvx::res::LoadModuleString(u"other.dll", 4, text, 5), 0);
}

TEST_F(StringResourcesTest, ImportedScheduleIsDescribedInTheThreadsLanguage) {
  SelectLanguage(0x0411);
  ApplyReg(std::string(kAvKeyReg) + "\"enabled\"=dword:1\n");
  const auto file = WriteFile(
      "config.xml",
      "<sentrova_configuration><sentrova_version>5.4.0</sentrova_version><antivirus><scheduled_scans>"
      "<quick><enabled>1</enabled><repeat>0</repeat><time>08:15</time></quick>"
      "</scheduled_scans></antivirus></sentrova_configuration>");
  EXPECT_EQ(Import(file), 0) << LogText();
  const std::string entries = RegDump(u"HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler");
  EXPECT_NE(entries.find("\"param\"=\"-q -x\""), std::string::npos) << entries;
  EXPECT_NE(entries.find("\"description\"="
                         "\"\xe3\x82\xaf\xe3\x82\xa4\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9\xe3\x82\xad\xe3\x83"
                         "\xa3\xe3\x83\xb3\""),
            std::string::npos)
      << entries;
}

// A key the system serves itself and will not list (under the emulator the
// performance texts; on Windows HKLM\\SAM refuses an administrator) does not
// keep a .reg export of what lies around it from being written.
TEST_F(WindowsServicesTest, RegExportLeavesOutKeysTheSystemWillNotList) {
  const std::u16string parent =
      u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
  std::string strict;
  regtext::Error error;
  if (regtext::Export(parent, regtext::Form::kText, &strict, &error)) {
    GTEST_SKIP() << "this system lets every key below Perflib be listed";
  }
  std::string text;
  std::vector<std::u16string> left_out;
  ASSERT_TRUE(regtext::Export(parent, regtext::Form::kText, &text, &error, &left_out)) << error.message;
  ASSERT_FALSE(left_out.empty());
  for (const std::u16string& key : left_out) {
    EXPECT_EQ(text.find("[" + U8(key) + "]"), std::string::npos) << U8(key);
  }
  EXPECT_NE(text.find("[" + U8(parent) + "]"), std::string::npos);
}

}  // namespace
}  // namespace tvx::test
