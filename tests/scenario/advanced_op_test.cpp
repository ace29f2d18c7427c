// AdvancedOp: the install export, the gateway import and the adjustment of an
// unregistered client, over several calls in one process.
#include <gtest/gtest.h>
#include <trevaux/trevaux.h>

#include <string>
#include <vector>

#include "frame/run_context.h"
#include "scenario/schedule_support.h"

namespace tvx::test {
namespace {

using namespace sched;
using trevaux::run_context;

// Each test puts the machine into a known state with .reg text, calls the module in this process
// through Advanced, Import or Export, and then reads back the registry, the XML file, the log or
// the flags of run_context. Those flags outlive a single call, so the order of calls inside a test
// is part of what it checks: one mode ends with the next advanced operation, another stays on. The
// second fixture builds on the first and adds scheduler entries, against which the adjustment
// after an import is compared whole.
constexpr char16_t kFmonKey[] = u"software\\Vellmar\\Sentrova\\KX_FMON";
constexpr char16_t kTaskRunsKey[] = u"SOFTWARE\\Trevaux\\Emulation\\TaskRuns";

const std::string kConfigWithoutAntivirus =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sentrova_configuration>\n"
    "<sentrova_version>6.0</sentrova_version>\n</sentrova_configuration>\n";

// The scans element carries one flag and names no scan, so an import in gateway mode clears the
// stored scan entries, while a plain import leaves them.
const std::string kClearingFile = ConfigWithAntivirus(
    "<scheduled_scans><ignore_3rd_party_av_conflicts>0</ignore_3rd_party_av_conflicts></scheduled_scans>");

class AdvancedOpTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ApplyReg(std::string(kAvKeyReg) + kSchedulerKeyReg);
  }

  // The file is written anew on every call, so a system element found in it can only come from
  // this export. It goes through the plain Export, which shows the mode an earlier advanced
  // operation left behind.
  bool ExportHasSystemElement() {
    const auto file = WriteFile("export.xml", kConfigWithoutAntivirus);
    EXPECT_EQ(Export(file), 0);
    return ReadFile(file).find("<system") != std::string::npos;
  }

  // Counts only entries with apptype 1, which is also what an Entry has when a test does not set
  // the field.
  std::size_t ScanEntryCount() {
    std::size_t count = 0;
    for (const Entry& entry : LoadEntries()) count += entry.apptype == 1 ? 1 : 0;
    return count;
  }
};

TEST_F(AdvancedOpTest, InstallExportLastsUntilAnotherOperation) {
  const auto export_file = WriteFile("install.xml", kConfigWithoutAntivirus);
  const auto import_file = WriteFile("import.xml", kConfigWithoutAntivirus);
  // The starting point: without an earlier advanced operation a plain export writes no system
  // element.
  EXPECT_FALSE(ExportHasSystemElement());
  EXPECT_EQ(Advanced(export_file, u"export-install"), 0);
  EXPECT_NE(ReadFile(export_file).find("<system"), std::string::npos);
  EXPECT_TRUE(run_context.install_export);
  // Two exports in a row, because the mode must not be used up by the first one.
  EXPECT_TRUE(ExportHasSystemElement());
  EXPECT_TRUE(ExportHasSystemElement());

  // A name that differs only in case is an import, and ends the install mode.
  EXPECT_EQ(Advanced(import_file, u"Export-Install"), 0);
  EXPECT_FALSE(run_context.install_export);
  EXPECT_FALSE(ExportHasSystemElement());

  // Install mode is entered again in each round, so that each name is shown to end it by itself.
  // The last name has a trailing blank: names are matched exactly, without trimming.
  for (const char16_t* operation : {u"anything", u"gwb_import", u"epc_unregistered", u"export-install "}) {
    EXPECT_EQ(Advanced(export_file, u"export-install"), 0);
    EXPECT_EQ(Advanced(import_file, operation), 0);
    EXPECT_FALSE(run_context.install_export) << U8(operation);
  }
}

TEST_F(AdvancedOpTest, ExportInstallReportsSuccessEvenWhenTheExportFails) {
  // The return value says nothing about the export here; the failure shows only in the log and in
  // the file still being absent.
  EXPECT_EQ(Advanced(dir_ / "missing.xml", u"export-install"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.xml"));
  EXPECT_NE(LogText().find("Cannot load file\n"), std::string::npos);
}

TEST_F(AdvancedOpTest, OtherNamesReportTheImportsResult) {
  EXPECT_EQ(Advanced(dir_ / "missing.xml", u"anything"), -1);
  EXPECT_EQ(Advanced(dir_ / "missing.xml", u"epc_unregistered"), -1);
  EXPECT_EQ(Advanced(WriteFile("bad.xml", "<sentrova_configuration>"), u"gwb_import"), -1);
  // An empty name is a name like any other and leads to an import, unlike the null pointer in the
  // next test.
  EXPECT_EQ(Advanced(WriteFile("ok.xml", kConfigWithoutAntivirus), u""), 0);
}

TEST_F(AdvancedOpTest, WithoutAnOperationNothingRuns) {
  const auto file = WriteFile("config.xml", kConfigWithoutAntivirus);
  EXPECT_EQ(Advanced(file, u"export-install"), 0);
  const std::u16string path = PathUtf16(file);
  const std::string before = ReadFile(file);
  EXPECT_EQ(AdvancedOp(Wide(path.c_str()), nullptr, Wide(u"0"), nullptr), -1);
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_FALSE(run_context.install_export);
  // A failure is never silent: the log says why.
  EXPECT_NE(LogText().find(" DEBUG AdvancedOp: no operation was named; nothing was run\n"), std::string::npos)
      << LogText();
}

TEST_F(AdvancedOpTest, GatewayImportStaysOnForLaterImports) {
  const Entry scan = {.id = 1000, .param = u"-q -x"};
  const auto file = WriteFile("clear.xml", kClearingFile);

  ApplyReg(EntryReg(scan));
  EXPECT_EQ(Import(file), 0);  // not in gateway mode: nothing is cleared
  EXPECT_EQ(ScanEntryCount(), 1u);

  EXPECT_EQ(Advanced(file, u"gwb_import"), 0);
  EXPECT_TRUE(run_context.gateway_import);
  EXPECT_EQ(ScanEntryCount(), 0u);

  for (const char16_t* operation : {u"export-install", u"epc_unregistered", u"other"}) {
    // The previous import cleared the entry, so it is put back; otherwise a count of zero would
    // prove nothing about this round.
    ApplyReg(EntryReg(scan));
    // An install export imports nothing, so a plain import has to follow it to show that gateway
    // mode is still on. The other names import the clearing file themselves.
    if (std::u16string(operation) == u"export-install") {
      EXPECT_EQ(Advanced(WriteFile("export.xml", kConfigWithoutAntivirus), operation), 0);
      EXPECT_EQ(Import(file), 0);
    } else {
      EXPECT_EQ(Advanced(file, operation), 0);
    }
    EXPECT_TRUE(run_context.gateway_import) << U8(operation);
    EXPECT_EQ(ScanEntryCount(), 0u) << U8(operation);
  }
}

TEST_F(AdvancedOpTest, GatewayImportLeavesOutTheOldFileAdaptation) {
  const auto file = WriteFile("old.xml",
                              "<sentrova_configuration><sentrova_version>4.2.9</sentrova_version>"
                              "<antivirus/></sentrova_configuration>");
  // Version 4.2.9 lies before 4.3.2, so a plain import sets the flag. The gateway import then
  // resets it, and the last plain import leaves it off because gateway mode persists.
  EXPECT_EQ(Import(file), 0);
  EXPECT_TRUE(run_context.before_4_3_2);
  EXPECT_EQ(Advanced(file, u"gwb_import"), 0);
  EXPECT_FALSE(run_context.before_4_3_2);
  EXPECT_EQ(Import(file), 0);
  EXPECT_FALSE(run_context.before_4_3_2);
}

class UnregisteredClientTest : public AdvancedOpTest {
 protected:
  void SetUp() override {
    AdvancedOpTest::SetUp();
    // This key starts with 1, so that a 0 read later can only come from the operation.
    ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n\"enabled\"=dword:00000001\n" +
             EntryReg(weekly_) + EntryReg(kept_) + EntryReg(dated_) + EntryReg(other_program_) +
             EntryReg(type9_));
  }

  // The imported file has no antivirus element, so the changes the tests see come from the
  // adjustment that follows the import.
  int RunUnregistered() {
    return Advanced(WriteFile("config.xml", kConfigWithoutAntivirus), u"epc_unregistered");
  }

  const Entry weekly_ = {
      .id = 1000, .day_of_week = 2, .start_hour = 3, .param = u"-q -x", .description = u"w"};
  const Entry kept_ = {.id = 1001, .recursive_type = 4, .param = u"-f -x -z -o 0", .description = u"k"};
  const Entry dated_ = {.id = 1002,
                        .type = 4,
                        .recursive_type = 0,
                        .start_hour = 9,
                        .year = 2030,
                        .month = 1,
                        .day = 2,
                        .param = u"-o 18 -x -z -d C:\\D",
                        .description = u"d"};
  const Entry other_program_ = {.id = 1003, .apptype = 2, .cmd = u"other.exe", .description = u"o"};
  const Entry type9_ = {.id = 1004, .type = 9, .description = u"9"};
};

TEST_F(UnregisteredClientTest, SwitchesADisabledAntivirusOnAndScansOff) {
  // The constant ends inside its key's section, so a value line appended to it lands in that key.
  ApplyReg(std::string(kAvKeyReg) + "\"enabled\"=dword:00000000\n");
  EXPECT_EQ(RunUnregistered(), 0);
  EXPECT_EQ(Dword(kAvKey, u"enabled"), 1u);
  EXPECT_EQ(Dword(kFmonKey, u"enabled"), 0u);
  Entry weekly_off = weekly_;
  weekly_off.enabled = 0;
  Entry dated_off = dated_;  // written back as a recurring entry, keeping its time rule
  dated_off.enabled = 0;
  dated_off.type = 3;
  // Whole entries are compared in order of their id: the two scans are off, and the kept entry,
  // the other program's and the one of type 9 must come back with no field changed.
  EXPECT_EQ(LoadEntries(), (std::vector<Entry>{weekly_off, kept_, dated_off, other_program_, type9_}));
  EXPECT_EQ(Dword(kTaskRunsKey, u"count"), 1u);
  EXPECT_EQ(Dword(kTaskRunsKey, u"last_kind"), 2u);
  EXPECT_EQ(String(kTaskRunsKey, u"last_text"), u"");
}

TEST_F(UnregisteredClientTest, AMissingEnabledValueCountsAsDisabled) {
  // No enabled value is written by this test, and the outcome matches that of an explicit 0.
  EXPECT_EQ(RunUnregistered(), 0);
  EXPECT_EQ(Dword(kAvKey, u"enabled"), 1u);
  EXPECT_EQ(Dword(kFmonKey, u"enabled"), 0u);
  EXPECT_EQ(LoadEntries()[0].enabled, 0u);
  EXPECT_EQ(Dword(kTaskRunsKey, u"count"), 1u);
}

TEST_F(UnregisteredClientTest, WithoutTheAntivirusKeyOnlyTheScansAreSwitchedOff) {
  // The leading minus deletes the key. The operation must not bring it back just to write the
  // enabled value.
  ApplyReg("[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n");
  EXPECT_EQ(RunUnregistered(), 0);
  EXPECT_FALSE(KeyExists(kAvKey));
  EXPECT_EQ(Dword(kFmonKey, u"enabled"), 0u);
  EXPECT_EQ(LoadEntries()[0].enabled, 0u);
  EXPECT_FALSE(KeyExists(kTaskRunsKey));  // nothing was switched on and nothing moderated
}

TEST_F(UnregisteredClientTest, LeavesAnEnabledAntivirusAlone) {
  ApplyReg(std::string(kAvKeyReg) + "\"enabled\"=dword:00000001\n");
  const std::vector<Entry> before = LoadEntries();
  EXPECT_EQ(RunUnregistered(), 0);
  EXPECT_EQ(Dword(kFmonKey, u"enabled"), 1u);
  EXPECT_EQ(LoadEntries(), before);
  EXPECT_FALSE(KeyExists(kTaskRunsKey));

  // The update task runs when the settings library moderated the configuration.
  ApplyReg("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation]\n\"moderate_av_wf_result\"=dword:00000001\n");
  EXPECT_EQ(RunUnregistered(), 0);
  EXPECT_EQ(Dword(kFmonKey, u"enabled"), 1u);
  EXPECT_EQ(LoadEntries(), before);
  // A count of 1 after two runs confirms that the first one started no task.
  EXPECT_EQ(Dword(kTaskRunsKey, u"count"), 1u);
  EXPECT_EQ(Dword(kTaskRunsKey, u"last_kind"), 2u);
}

TEST_F(UnregisteredClientTest, HandsTheUpdateServerToTheTask) {
  struct Case {
    std::string update_values;
    std::u16string expected;
  };
  // Port 1bb is 443 in decimal. A port of 0 is left out together with its colon, and ffffffff is
  // printed as a signed number, giving -1. Without the custom server flag, or with an empty server
  // name, the text is empty whatever the port.
  const Case cases[] = {
      {"\"use_custom_server\"=dword:00000001\n\"server\"=\"updates.example\"\n\"port\"=dword:000001bb\n",
       u"updates.example:443"},
      {"\"use_custom_server\"=dword:00000001\n\"server\"=\"updates.example\"\n\"port\"=dword:00000000\n",
       u"updates.example"},
      {"\"use_custom_server\"=dword:00000001\n\"server\"=\"10.0.0.1\"\n\"port\"=dword:ffffffff\n",
       u"10.0.0.1:-1"},
      {"\"use_custom_server\"=dword:00000000\n\"server\"=\"updates.example\"\n\"port\"=dword:000001bb\n",
       u""},
      {"\"use_custom_server\"=dword:00000001\n\"server\"=\"\"\n\"port\"=dword:000001bb\n", u""},
  };
  std::uint32_t runs = 0;
  for (const Case& c : cases) {
    // The previous round switched the antivirus on, and an enabled one starts no task, so it is
    // set to 0 again. The update key is deleted and recreated to drop the values of the case
    // before.
    ApplyReg(std::string(kAvKeyReg) + "\"enabled\"=dword:00000000\n" +
             "[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_UPDATE]\n"
             "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_UPDATE]\n" +
             c.update_values);
    EXPECT_EQ(RunUnregistered(), 0);
    // The task record is not cleared between cases, so the count grows by one each round, from 1
    // to 5.
    EXPECT_EQ(Dword(kTaskRunsKey, u"count"), ++runs);
    EXPECT_EQ(String(kTaskRunsKey, u"last_text"), c.expected) << c.update_values;
  }
}

TEST_F(UnregisteredClientTest, KeepsTheImportsResult) {
  ApplyReg(std::string(kAvKeyReg) + "\"enabled\"=dword:00000000\n");
  const std::string rejected =
      "<scheduled_scans><full><repeat>3</repeat><time>1:00</time></full></scheduled_scans>";
  // The import is rejected and its -1 is returned, but the adjustment still runs: the antivirus is
  // switched on and the task started once.
  EXPECT_EQ(Advanced(WriteFile("rejected.xml", ConfigWithAntivirus(rejected)), u"epc_unregistered"), -1);
  EXPECT_EQ(Dword(kAvKey, u"enabled"), 1u);
  EXPECT_EQ(Dword(kTaskRunsKey, u"count"), 1u);
}

}  // namespace
}  // namespace tvx::test
