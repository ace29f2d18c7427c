// The "real_time_protection" section through the exported functions: the
// real-time key and records, the conflict check with its log lines, the
// scan-moment codes, and export after import.
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <tvx/registry.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/run_context.h"
#include "scenario/section_file.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

// Imports a real_time_protection section into the real-time, sandbox and registry-monitor keys,
// then checks the stored values, the library's advanced record, the log and the exported section.
// Each test seeds the machine with registry text, namely the antivirus switch, the registered
// products and the stored options, before it imports or exports. The conflict outcome depends on
// that seed together with the policy in the file, and the log shows whether the product check ran.
// The log grows through a test, so NewLog keeps a mark and hands out what was added since its last
// call.
constexpr char16_t kFmon[] = u"software\\Vellmar\\Sentrova\\KX_FMON";
constexpr char16_t kSandbox[] = u"software\\Vellmar\\Sentrova\\KX_SANDBOX";
constexpr char16_t kRegmon[] = u"software\\Vellmar\\Sentrova\\KX_REGMON";

// Antivirus installed and switched on in the general settings.
constexpr char kAntivirusOn[] =
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"enabled\"=dword:00000001\n";
// The key itself still exists here, so the antivirus counts as installed and just the general
// switch is off.
constexpr char kAntivirusOff[] =
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"enabled\"=dword:00000000\n";
// A product list with no entries beneath it, the state in which the check returns 0.
constexpr char kSecurityCenter[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct]\n";
// The displayName is the text that comes back inside the conflict message.
constexpr char kOtherVendor[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\other]\n"
    "\"instanceGuid\"=\"{0AB1C2D3-0000-4000-8000-000000000001}\"\n\"displayName\"=\"Other AV\"\n"
    "\"pathToSignedProductExe\"=\"C:\\\\Other\\\\other.exe\"\n";
// The company name is looked up by the executable's path, so the value name has to equal
// pathToSignedProductExe. It contains the maker's name: under the policy enable such a product is
// no conflict, under disable it is one.
constexpr char kPartnerProduct[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\partner]\n"
    "\"instanceGuid\"=\"{0AB1C2D3-0000-4000-8000-000000000002}\"\n\"displayName\"=\"Partner AV\"\n"
    "\"pathToSignedProductExe\"=\"C:\\\\Partner\\\\p.exe\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\FileCompanyName]\n"
    "\"C:\\\\Partner\\\\p.exe\"=\"Vellmar Partner Labs\"\n";
// Without this component the export gives use_sandbox_signatures as 0 even when the registry holds
// another value.
constexpr char kSandboxInstalled[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\Components]\n\"16\"=dword:00000001\n";

// Compared as a whole record by way of Records, hence no time in front and the line feed kept at
// the end. Under the default policy disable the maker's own products count too, which is the
// bExcludeVellmar value 0.
constexpr char kConflictLine[] =
    "INFO ImportRealTimeScanSettings(), bExcludeVellmar: 0, rtpEnabledVal=1 Enum3rdPartProgram() returned "
    "1\n";
constexpr char kConflictMessage[] =
    "INFO Third-Party AV (Other AV, ) is installed. To avoid conflicts, real-time AV will not be enabled.\n";

// Every element of the section, in the order of export; the scan moment
// round-trips as when 4 with both system exceptions.
const std::string kFullSection =
    "<real_time_protection>"
    "<skip_session_zero>1</skip_session_zero>"
    "<enabled>1</enabled>"
    "<conflicting_rtp_action>enable</conflicting_rtp_action>"
    "<use_extreme_db>1</use_extreme_db>"
    "<when>4</when>"
    "<ignore_system_when>3</ignore_system_when>"
    "<on_virus_found>2</on_virus_found>"
    "<popup_alerts>1</popup_alerts>"
    "<popup_registry_alerts>1</popup_registry_alerts>"
    "<amsi_enabled>1</amsi_enabled>"
    "<skip_trusted_source_file>1</skip_trusted_source_file>"
    "<bypass_java>1</bypass_java>"
    "<cloud_based_detection><on_virus_found>3</on_virus_found></cloud_based_detection>"
    "<sandboxing><use_sandbox_signatures>5</use_sandbox_signatures></sandboxing>"
    "<compressed_files><scan>1</scan><maxsize>40</maxsize></compressed_files>"
    "<riskware><enabled>1</enabled></riskware>"
    "<adware><enabled>1</enabled></adware>"
    "<heuristic_scanning><level>2</level><action>1</action></heuristic_scanning>"
    "<scan_file_types/>"
    "<exclusions/>"
    "</real_time_protection>";

// The form ExportedSection produces: children in braces, parted by semicolons. The name passed as
// its last argument, scan_file_types, stands without a value, while the empty exclusions element
// still gets its equals sign. Since the string is compared whole, order and additional elements
// matter.
const std::string kFullSectionFlat =
    "real_time_protection{skip_session_zero=1;enabled=1;conflicting_rtp_action=enable;use_extreme_db=1;when="
    "4;"
    "ignore_system_when=3;on_virus_found=2;popup_alerts=1;popup_registry_alerts=1;amsi_enabled=1;"
    "skip_trusted_source_file=1;bypass_java=1;cloud_based_detection{on_virus_found=3};"
    "sandboxing{use_sandbox_signatures=5};compressed_files{scan=1;maxsize=40};riskware{enabled=1};"
    "adware{enabled=1};heuristic_scanning{level=2;action=1};scan_file_types;exclusions=}";

// Reads through the settings library instead of the registry. The record starts zeroed, so a field
// the call leaves unfilled reads as 0.
fmon_info_advanced AdvancedRecord() {
  fmon_info_advanced record{};
  cfg_get_fmon_info_advanced(&record, 0);
  return record;
}

class RealTimeProtectionTest : public MachineTest {
 protected:
  // The version goes into the configuration file and affects how the when codes are read, as
  // ScanMomentCodesOnImport shows.
  int ImportSection(const std::string& section, const std::string& version = "5.4.0") {
    return Import(WriteFile("import.xml", ConfigWithAntivirus(version, section)));
  }
  std::string ExportSection() {
    const auto file = WriteFile("export.xml", kEmptyConfig);
    EXPECT_EQ(Export(file), 0);
    return ExportedSection(file, "real_time_protection", {"scan_file_types"});
  }
  // The log written since the last call.
  std::string NewLog() {
    // The start is clamped to the log's size because substr throws beyond the end. With the mark
    // at 500 and a log of 300 bytes the result is empty and the mark moves back to 300.
    const std::string log = LogText();
    const std::string fresh = log.substr(std::min(log_seen_, log.size()));
    log_seen_ = log.size();
    return fresh;
  }
  // Level and message of each record, without the time.
  static std::vector<std::string> Records(const std::string& log) {
    // Cuts after each line feed and keeps it, so a record equals the constants above, which end in
    // one. The text up to the first blank is dropped as the time: "T INFO x" becomes "INFO x". A
    // record without a blank stays whole, and a last line without a line feed still counts.
    std::vector<std::string> records;
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      end = end == std::string::npos ? log.size() : end + 1;
      const std::string record = log.substr(start, end - start);
      const std::size_t blank = record.find(' ');
      records.push_back(blank == std::string::npos ? record : record.substr(blank + 1));
      start = end;
    }
    return records;
  }
  // A plain substring search, so the time ahead of the level does not matter, but neither does it
  // tell which record matched or in what order.
  static bool Has(const std::string& log, const std::string& line) {
    return log.find(line) != std::string::npos;
  }

  // Byte offset into the log up to which NewLog has read. Each test gets its own fixture object
  // and so starts at 0.
  std::size_t log_seen_ = 0;
};

TEST_F(RealTimeProtectionTest, ImportWritesEveryValueAndExportGivesItBack) {
  // The sandbox component has to be present, or the export further down would give 0 instead of 5
  // for the signatures.
  ApplyReg(std::string(kAntivirusOn) + kSecurityCenter + kSandboxInstalled);
  EXPECT_EQ(ImportSection(kFullSection), 0);

  struct Expected {
    const char16_t* name;
    std::uint32_t value;
  };
  // scan_options joins two elements: when 4 is stored as 5, and ignore_system_when 3 adds 0x10 and
  // 0x08, so 5 + 0x18 = 0x1D.
  const Expected values[] = {
      {u"SkipSessionZero", 1},    {u"enabled", 1},
      {u"UseExtremeDB", 1},       {u"scan_options", 0x1D},
      {u"OnVirusAction", 2},      {u"ShowPopup", 1},
      {u"amsi_enabled", 1},       {u"skip_trusted_source_file", 1},
      {u"bypass_java", 1},        {u"OnCBBSVirusAction", 3},
      {u"ScanCompressedFile", 1}, {u"CompressedFileSizeLimit", 40},
      {u"HeuristicScanLevel", 2}, {u"HeuristicScanningAction", 1},
  };
  for (const Expected& expected : values) {
    EXPECT_EQ(Dword(kFmon, expected.name), expected.value) << U8(expected.name);
  }
  EXPECT_EQ(String(kFmon, u"RTPConflictPolicy"), u"enable");
  EXPECT_EQ(Dword(kSandbox, u"use_sandbox_signatures"), 5u);
  // popup_registry_alerts goes to the registry monitor's key, popup_alerts to ShowPopup in the
  // real-time key.
  EXPECT_EQ(Dword(kRegmon, u"show_popup"), 1u);
  // use_extreme_db is written twice, as a registry value and into this record, so both places are
  // checked. The riskware and adware switches have no registry value in the table and show up in
  // grayware_mask.
  const fmon_info_advanced record = AdvancedRecord();
  EXPECT_EQ(record.use_extreme_db, 1u);
  EXPECT_EQ(record.grayware_mask, 0xFFFEu);

  // Reads back what the import stored, without seeding anything in between. This works as a round
  // trip because each code in the section is one that export can produce again; a when of 9, for
  // example, would come back as 0.
  EXPECT_EQ(ExportSection(), kFullSectionFlat);
  // The policy was checked once for the scheduled scans and once here.
  EXPECT_TRUE(
      Has(NewLog(),
          "INFO ImportRealTimeScanSettings(), bExcludeVellmar: 1, rtpEnabledVal=2 Enum3rdPartProgram() "
          "returned 0\n"));
}

TEST_F(RealTimeProtectionTest, AnotherVendorsAntivirusKeepsRealTimeScanningOff) {
  ApplyReg(std::string(kAntivirusOn) + kOtherVendor);
  ImportSection(
      "<real_time_protection><enabled>1</enabled><on_virus_found>4</on_virus_found>"
      "</real_time_protection>");
  EXPECT_EQ(Dword(kFmon, u"enabled"), 0u);
  EXPECT_EQ(String(kFmon, u"RTPConflictPolicy"), u"disable");
  EXPECT_EQ(Dword(kFmon, u"OnVirusAction"), 4u);
  // The message follows the check's line directly.
  const std::string log = NewLog();
  const std::vector<std::string> records = Records(log);
  const auto line = std::find(records.begin(), records.end(), kConflictLine);
  ASSERT_NE(line, records.end()) << log;
  ASSERT_NE(line + 1, records.end()) << log;
  EXPECT_EQ(*(line + 1), kConflictMessage) << log;

  // always_enable asks nothing and switches it on.
  ImportSection(
      "<real_time_protection><enabled>1</enabled>"
      "<conflicting_rtp_action>always_enable</conflicting_rtp_action></real_time_protection>");
  EXPECT_EQ(Dword(kFmon, u"enabled"), 1u);
  EXPECT_EQ(String(kFmon, u"RTPConflictPolicy"), u"always_enable");
  const std::string second = NewLog();
  EXPECT_TRUE(
      Has(second,
          "INFO ImportRealTimeScanSettings(),RTP set to AlwaysEnabled, Do not call Enum3rdPartProgram()\n"))
      << second;
  EXPECT_FALSE(Has(second, "ImportRealTimeScanSettings(), bExcludeVellmar")) << second;
}

TEST_F(RealTimeProtectionTest, EnabledFollowsPolicyGeneralSettingsAndProducts) {
  struct Case {
    const char* what;
    const char* machine;
    const char* section;
    std::uint32_t enabled;
    const char16_t* policy;
    bool check_logged;
  };
  const Case cases[] = {
      {"no other product", "", "<enabled>1</enabled>", 1, u"disable", true},
      {"no other product, enable", "",
       "<enabled>1</enabled><conflicting_rtp_action>enable</conflicting_rtp_action>", 1, u"enable", true},
      {"switched off stores disable", "",
       "<enabled>0</enabled><conflicting_rtp_action>always_enable</conflicting_rtp_action>", 0, u"disable",
       false},
      {"text true is false, no check", kOtherVendor, "<enabled>true</enabled>", 0, u"disable", false},
      {"maker's partner, policy in capitals is disable", kPartnerProduct,
       "<enabled>1</enabled><conflicting_rtp_action>Enable</conflicting_rtp_action>", 0, u"disable", true},
      {"maker's partner, enable", kPartnerProduct,
       "<enabled>1</enabled><conflicting_rtp_action>enable</conflicting_rtp_action>", 1, u"enable", true},
      {"policy with child elements is disable", kPartnerProduct,
       "<enabled>1</enabled><conflicting_rtp_action><enable/></conflicting_rtp_action>", 0, u"disable", true},
  };
  for (const Case& c : cases) {
    // The partner's company name comes from its file's version resource,
    // which only the stand-in takes from the emulation keys.
    if (c.machine == kPartnerProduct && !ServicesAreEmulated()) continue;
    SCOPED_TRACE(c.what);
    ApplyReg(std::string("[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux]\n") + kAntivirusOn + kSecurityCenter +
             c.machine);
    NewLog();
    ImportSection(std::string("<real_time_protection>") + c.section + "</real_time_protection>");
    EXPECT_EQ(Dword(kFmon, u"enabled"), c.enabled);
    EXPECT_EQ(String(kFmon, u"RTPConflictPolicy"), c.policy);
    EXPECT_EQ(Has(NewLog(), "ImportRealTimeScanSettings()"), c.check_logged);
  }

  // Antivirus switched off in the general settings: real-time stays off,
  // without a conflict message.
  ApplyReg(std::string("[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux]\n") + kAntivirusOff + kSecurityCenter);
  ImportSection("<real_time_protection><enabled>1</enabled></real_time_protection>");
  EXPECT_EQ(Dword(kFmon, u"enabled"), 0u);
  EXPECT_FALSE(Has(NewLog(), "Third-Party AV"));
}

TEST_F(RealTimeProtectionTest, ScanMomentCodesOnImport) {
  // stored is the hexadecimal text of a scan_options value put in before the import; a null
  // pointer means the value does not exist.
  struct Case {
    const char* version;
    bool gateway;
    const char* elements;
    const char* stored;  // scan_options before the import, or none
    std::uint32_t scan_options;
  };
  const Case cases[] = {
      {"5.4.0", false, "<when>4</when>", nullptr, 5},
      {"5.4.0", false, "<when>5</when>", nullptr, 6},
      {"5.4.0", false, "<when>9</when>", nullptr, 7},
      {"5.4.0", false, "<when>0x2</when>", nullptr, 2},
      {"5.4.0", false, "<when/>", nullptr, 7},
      {"5.0.4.100", false, "<when>1</when>", nullptr, 5},
      {"5.0.4.100", false, "<when>2</when>", nullptr, 6},
      {"5.0.4.100", false, "<when>4</when>", nullptr, 7},
      {"5.0.4.296", false, "<when>1</when>", nullptr, 1},
      {"10.0.0.0", false, "<when>1</when>", nullptr, 5},
      {"10.0.0.0", true, "<when>1</when>", nullptr, 1},
      {"5.4.0", false, "<ignore_system_when>2</ignore_system_when>", "00000011", 0x19},
      {"5.4.0", false, "<when>3</when><ignore_system_when>2</ignore_system_when>", "00000011", 0x0B},
      {"5.4.0", false, "<ignore_system_when>1</ignore_system_when>", nullptr, 0x17},
      {"5.4.0", false, "<ignore_system_when>64</ignore_system_when>", "00000000", 0x40},
      {"5.4.0", false, "<ignore_system_when>0</ignore_system_when>", "00000019", 0x19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.elements);
    // The context is shared by the whole process, so each case resets it and then sets its own
    // flag. In the reverse order the flag would not reach the import.
    ResetRunContext();
    trevaux::run_context.gateway_import = c.gateway;
    // Deleting the maker's whole tree removes the scan_options of the case before; cases without a
    // stored value depend on that.
    std::string machine = std::string("[-HKEY_LOCAL_MACHINE\\software\\Vellmar]\n") + kAntivirusOn +
                          "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n";
    if (c.stored != nullptr) machine += std::string("\"scan_options\"=dword:") + c.stored + "\n";
    ApplyReg(machine);
    ImportSection(std::string("<real_time_protection>") + c.elements + "</real_time_protection>", c.version);
    EXPECT_EQ(Dword(kFmon, u"scan_options"), c.scan_options);
  }
}

TEST_F(RealTimeProtectionTest, ScanMomentCodesOnExport) {
  struct Case {
    std::uint32_t scan_options;
    const char* codes;
  };
  // The reverse of the import table. 0x1D splits into 5, which goes out as when 4, and 0x18, which
  // goes out as 3. In 0x0E the 6 becomes when 5 and 0x08 becomes 2. Values with no matching code
  // give when 0: 4, 7, and also 0x43, although its low bits are the 3 that 0x0B exports as when 3.
  const Case cases[] = {
      {0x1D, "when=4;ignore_system_when=3"}, {0x04, "when=0;ignore_system_when=0"},
      {0x07, "when=0;ignore_system_when=0"}, {0x01, "when=1;ignore_system_when=0"},
      {0x0E, "when=5;ignore_system_when=2"}, {0x12, "when=2;ignore_system_when=1"},
      {0x43, "when=0;ignore_system_when=0"}, {0x0B, "when=3;ignore_system_when=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codes);
    // The finished line takes 30 characters and the terminating zero, well within the buffer.
    char line[64];
    std::snprintf(line, sizeof line, "\"scan_options\"=dword:%08x\n", c.scan_options);
    ApplyReg(std::string(kAntivirusOn) + "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n" +
             line);
    // The semicolons at both ends make the match cover complete elements, so a longer number
    // cannot pass for a shorter one.
    EXPECT_NE(ExportSection().find(std::string(";") + c.codes + ";"), std::string::npos);
  }
}

TEST_F(RealTimeProtectionTest, ExportDefaultsWithoutTheKey) {
  // The sandbox value is there, but the component is not installed.
  ApplyReg(
      std::string(kAntivirusOn) +
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_SANDBOX]\n\"use_sandbox_signatures\"=dword:5\n");
  // With no real-time key the numbers go out as 0 and the policy as disable. The stored 5 for the
  // sandbox is held back because the component is missing.
  EXPECT_EQ(
      ExportSection(),
      "real_time_protection{skip_session_zero=0;enabled=0;conflicting_rtp_action=disable;use_extreme_db=0;"
      "when=0;ignore_system_when=0;on_virus_found=0;popup_alerts=0;popup_registry_alerts=0;amsi_enabled=0;"
      "skip_trusted_source_file=0;bypass_java=0;cloud_based_detection{on_virus_found=0};"
      "sandboxing{use_sandbox_signatures=0};compressed_files{scan=0;maxsize=0};riskware{enabled=0};"
      "adware{enabled=0};heuristic_scanning{level=0;action=0};scan_file_types;exclusions=}");

  // A stored policy text goes out as it stands.
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n\"RTPConflictPolicy\"=\"Whatever\"\n");
  // Export does not check the policy against the known words, whereas import turns an unknown word
  // into disable.
  EXPECT_NE(ExportSection().find(";conflicting_rtp_action=Whatever;"), std::string::npos);
}

TEST_F(RealTimeProtectionTest, AbsentSectionOnlyCreatesTheKey) {
  ApplyReg(kAntivirusOn);
  // The key must be missing at the start, or its presence afterwards would not show that the
  // import created it.
  ASSERT_FALSE(KeyExists(kFmon));
  ImportSection("");
  tvx::reg::ScopedKey key;
  ASSERT_EQ(tvx::reg::OpenKey(tvx::reg::LocalMachine(), kFmon, tvx::reg::kKeyRead, &key), tvx::reg::kOk);
  tvx::reg::ValueIterator values(key.get(), tvx::reg::ValueIterator::Read::kNamesOnly);
  // Next returning false can mean the end or an error, so the status is checked as well: kOk
  // confirms that the new key holds no values.
  EXPECT_FALSE(values.Next());
  EXPECT_EQ(values.Status(), tvx::reg::kOk);
}

TEST_F(RealTimeProtectionTest, BadValuesAreStoredAsThePartSays) {
  ApplyReg(std::string(kAntivirusOn) +
           "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n\"GraywareMask\"=dword:00010004\n");
  ImportSection(
      "<real_time_protection><heuristic_scanning><level>9</level><action>-1</action></heuristic_scanning>"
      "<popup_alerts>TRUE</popup_alerts><bypass_java>yes</bypass_java><skip_session_zero>7abc</"
      "skip_session_zero>"
      "<compressed_files><scan> 1</scan><maxsize/></compressed_files>"
      "<riskware><enabled>0</enabled></riskware><adware><enabled>1</enabled></adware>"
      "</real_time_protection>");
  // Numbers are read leniently: level 9 is limited to 4, and the action -1 wraps to 4294967295.
  // "7abc" gives 7, but "TRUE", "yes" and empty content give 0, as does " 1" with its leading
  // blank.
  EXPECT_EQ(Dword(kFmon, u"HeuristicScanLevel"), 4u);
  EXPECT_EQ(Dword(kFmon, u"HeuristicScanningAction"), 4294967295u);
  EXPECT_EQ(Dword(kFmon, u"ShowPopup"), 0u);
  EXPECT_EQ(Dword(kFmon, u"bypass_java"), 0u);
  EXPECT_EQ(Dword(kFmon, u"SkipSessionZero"), 7u);
  EXPECT_EQ(Dword(kFmon, u"ScanCompressedFile"), 0u);
  EXPECT_EQ(Dword(kFmon, u"CompressedFileSizeLimit"), 0u);
  // The stored 0x10004 changes in two bits. Riskware off clears bit 2, adware on sets bit 1, and
  // bit 16 is kept, which leaves 0x10002.
  EXPECT_EQ(AdvancedRecord().grayware_mask, 0x10002u);
  // Elements missing from the section leave their values uncreated, which is why these two have no
  // content at all instead of 0 and disable.
  EXPECT_FALSE(Dword(kFmon, u"enabled").has_value());
  EXPECT_FALSE(String(kFmon, u"RTPConflictPolicy").has_value());
}

}  // namespace
}  // namespace tvx::test
