// The scheduled_scans section: scheduler entries exported to the file and
// schedules of the file imported into the scheduler.
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "scenario/schedule_support.h"

namespace tvx::test {
namespace {

using namespace sched;

// Seeds scheduler entries, exports them as scheduled_scans XML, imports such XML, and compares the
// resulting entries. A schedule in a file has no id: the import writes it over the first scan
// entry it finds and adds an entry only if there is none, so several schedules in one file end up
// in the same place and the last one remains. Around this the tests cover lenient number reading,
// rejected schedules, known schedules that are skipped, the check for another vendor's product,
// and gateway imports, which clear scan entries first. Tests with several cases reset the
// scheduler in between because leftover entries would change where a schedule goes.
const std::string kEmptyConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sentrova_configuration>\n"
    "<sentrova_version>6.0</sentrova_version>\n</sentrova_configuration>\n";

// The first line removes the key with its entries, the second creates it again empty.
const std::string kResetScheduler =
    "[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler]\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler]\n";

// Without this element the import treats the file as a partial configuration, which changes how
// stored schedules are recognised.
const std::string kFullPartialOff = "<partial_configuration>0</partial_configuration>\n";

class ScheduledScansTest : public MachineTest {
 protected:
  // The base fixture has to be set up first, since ApplyReg works on the machine it prepares.
  // Afterwards the antivirus key and an empty scheduler exist.
  void SetUp() override {
    MachineTest::SetUp();
    ApplyReg(std::string(kAvKeyReg) + kSchedulerKeyReg);
  }

  // The exported scheduled_scans element, printed without layout.
  std::string ExportScheduledScans() {
    // Export fills in an existing file, so a bare configuration is written first. If the section
    // is missing, the node is null and prints nothing, which gives an empty string.
    const auto file = WriteFile("export.xml", kEmptyConfig);
    EXPECT_EQ(Export(file), 0);
    pugi::xml_document document;
    EXPECT_TRUE(document.load_file(file.c_str()));
    const pugi::xml_node scans =
        document.child("sentrova_configuration").child("antivirus").child("scheduled_scans");
    std::ostringstream out;
    scans.print(out, "", pugi::format_raw);
    return out.str();
  }

  // Returns the import's result, 0 or -1. A -1 does not mean that nothing was written, as the test
  // of rejected schedules shows.
  int ImportScheduledScans(const std::string& scheduled_scans, const std::string& root_children = "") {
    return Import(WriteFile("import.xml", ConfigWithAntivirus(scheduled_scans, root_children)));
  }
};

// The number after -o packs three options: 1 for network drives, 2 for removable media, and 16,
// 240 or 32 for priority 0, 1 or 2. Here 19 is 16 + 2 + 1.
Entry FullScanExample() {
  return {.id = 1000,
          .recursive_type = 7,
          .day_of_week = 0x05,
          .start_hour = 18,
          .start_min = 5,
          .param = u"-f -x -z -o 19",
          .description = u"Full scan"};
}

TEST_F(ScheduledScansTest, ExportsAWeeklyFullScan) {
  ApplyReg(std::string(kAvKeyReg) + "\"sch_scan_ignore_3rd_party\"=dword:00000001\n" +
           EntryReg(FullScanExample()));
  // Days 1 and 3 come from the bits of 0x05, and the 19 after -o splits into both drive options
  // and priority 0. Minutes are padded, so 5 goes out as 05.
  EXPECT_EQ(
      ExportScheduledScans(),
      "<scheduled_scans><ignore_3rd_party_av_conflicts>1</ignore_3rd_party_av_conflicts>"
      "<full><enabled>1</enabled><repeat>1</repeat><days>1,3</days><time>18:05</time>"
      "<removable_media>1</removable_media><network_drives>1</network_drives><priority>0</priority></full>"
      "</scheduled_scans>");
}

TEST_F(ScheduledScansTest, ExportsEachTimeRuleAndOnlyScanTaskEntries) {
  // Six of these are left out: type 7, type 5, apptype 2, the two foreign commands, and 1010,
  // whose parameters name no kind of scan. The command must match av_task.exe as a whole but not
  // in case, so AV_Task.EXE is exported and av_task.exe.bak is not.
  const Entry entries[] = {
      {.id = 1001, .enabled = 0, .recursive_type = 6, .start_hour = 7, .param = u"-q -x"},
      {.id = 1002,
       .recursive_type = 8,
       .day_of_month = 15,
       .start_hour = 23,
       .start_min = 59,
       .param = u"-o 18 -x -z -d \"C:\\My Files\""},
      {.id = 1003, .recursive_type = 8, .start_hour = 1, .param = u"-f -x -z -o 32"},
      {.id = 1004,
       .type = 4,
       .recursive_type = 0,
       .start_hour = 12,
       .start_min = 30,
       .year = 2025,
       .month = 3,
       .day = 9,
       .param = u"-f -x -z -o 240"},
      {.id = 1005, .recursive_type = 9, .start_hour = 3, .param = u"-q -x"},
      {.id = 1006, .type = 7, .param = u"-q -x"},
      {.id = 1007, .apptype = 2, .param = u"-q -x"},
      {.id = 1008, .cmd = u"notepad.exe", .param = u"-q -x"},
      {.id = 1009, .day_of_week = 0x80, .cmd = u"AV_Task.EXE", .param = u"-q -x"},
      {.id = 1010, .param = u"-x -z"},
      {.id = 1011, .type = 5, .param = u"-q -x"},
      {.id = 1012, .cmd = u"av_task.exe.bak", .param = u"-q -x"},
  };
  std::string reg;
  for (const Entry& entry : entries) reg += EntryReg(entry);
  ApplyReg(reg);
  // A day of month of 0 produces no element, and neither does a weekday mask without bits for days
  // 1 to 7, such as 0x80. The dated entry goes out as repeat 2 with its date. The unknown
  // recursive_type 9 becomes repeat 0 with an empty time. For 1004, 240 means priority 1 with both
  // drive options off; the directory scan exports just the priority from its 18.
  EXPECT_EQ(
      ExportScheduledScans(),
      "<scheduled_scans><ignore_3rd_party_av_conflicts>0</ignore_3rd_party_av_conflicts>"
      "<quick><enabled>0</enabled><repeat>0</repeat><time>07:00</time></quick>"
      "<directory><enabled>1</enabled><repeat>2</repeat><day_of_month>15</day_of_month><time>23:59</time>"
      "<directory>C:\\My Files</directory><priority>0</priority></directory>"
      "<full><enabled>1</enabled><repeat>2</repeat><time>01:00</time><removable_media>0</removable_media>"
      "<network_drives>0</network_drives><priority>2</priority></full>"
      "<full><enabled>1</enabled><repeat>2</repeat><date>2025/03/09</date><time>12:30</time>"
      "<removable_media>0</removable_media><network_drives>0</network_drives><priority>1</priority></full>"
      "<quick><enabled>1</enabled><repeat>0</repeat><time/></quick>"
      "<quick><enabled>1</enabled><repeat>1</repeat><time>00:00</time></quick>"
      "</scheduled_scans>");
}

TEST_F(ScheduledScansTest, ScheduleComesBackFromAnExportedFile) {
  // The ids and descriptions are those the import itself assigns: 1000 for the first entry of an
  // empty scheduler, and a fixed text for each kind of scan. With other values the full comparison
  // below could not succeed.
  const Entry entries[] = {
      FullScanExample(),
      {.id = 1000, .recursive_type = 6, .start_hour = 9, .param = u"-q -x", .description = u"Quick scan"},
      {.id = 1000,
       .enabled = 0,
       .recursive_type = 8,
       .day_of_month = 31,
       .start_hour = 0,
       .start_min = 1,
       .param = u"-o 18 -x -z -d \"C:\\My Files\"",
       .description = u"Directory scan"},
      {.id = 1000,
       .recursive_type = 7,
       .day_of_week = 0x7F,
       .start_hour = 22,
       .param = u"-f -x -z -o 34",
       .description = u"Full scan"},
  };
  for (const Entry& entry : entries) {
    ApplyReg(kResetScheduler + EntryReg(entry));
    const std::string scans = ExportScheduledScans();
    // Emptied again so that the import has to create the entry. Left in place, the original would
    // count as known and the comparison would pass without anything being written.
    ApplyReg(kResetScheduler);
    EXPECT_EQ(ImportScheduledScans(scans), 0) << scans;
    EXPECT_EQ(LoadEntries(), std::vector<Entry>{entry}) << scans;
  }
}

TEST_F(ScheduledScansTest, ReadsTimesDaysAndDaysOfMonth) {
  // The numbers are the fields expected in the one entry that results from children.
  struct Case {
    std::string children;  // of one full element
    std::uint32_t recursive_type;
    std::uint32_t day_of_week;
    std::uint32_t day_of_month;
    std::uint32_t start_hour;
    std::uint32_t start_min;
  };
  // A file can give a time in many odd forms, and the schedule is still accepted as long as the
  // time has some text. Days and days of month are read just for the repeat that uses them: with
  // repeat 0 both are ignored and stay 0, and with repeat 2 a days element has no effect.
  const Case cases[] = {
      {"<repeat>0</repeat><time>06:45</time>", 6, 0, 0, 6, 45},
      {"<repeat>1</repeat><time>7:5</time>", 7, 1, 0, 7, 5},
      {"<repeat>1</repeat><days>,,,</days><time>25:75</time>", 7, 1, 0, 23, 59},
      {"<repeat>1</repeat><days>1,3,5</days><time> 08:30</time>", 7, 0x15, 0, 8, 30},
      {"<repeat>1</repeat><days>7, 2,,</days><time>-1:x</time>", 7, 0x42, 0, 23, 0},
      {"<repeat>1</repeat><days>33</days><time>123</time>", 7, 0x01, 0, 12, 0},
      {"<repeat>1</repeat><days>0</days><time>0x10:5</time>", 7, 0x80000000, 0, 0, 0},
      {"<repeat>1</repeat><days>-1,32</days><time>12: 7</time>", 7, 0xC0000000, 0, 12, 7},
      {"<repeat>1</repeat><days>x</days><time>+9:-5</time>", 7, 0x80000000, 0, 9, 59},
      {"<repeat>1</repeat><days>1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,7</days>"
       "<time>1:2</time>",
       7, 0x01, 0, 1, 2},
      {"<repeat>1</repeat><days>1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,7</days>"
       "<time>1:2</time>",
       7, 0x41, 0, 1, 2},
      {"<repeat>2</repeat><time>10:00</time>", 8, 0, 0, 10, 0},
      {"<repeat>2</repeat><day_of_month>0</day_of_month><time>10:00</time>", 8, 0, 1, 10, 0},
      {"<repeat>2</repeat><day_of_month>45</day_of_month><time>10:00</time>", 8, 0, 31, 10, 0},
      {"<repeat>2</repeat><day_of_month>-3</day_of_month><time>10:00</time>", 8, 0, 31, 10, 0},
      {"<repeat>2</repeat><day_of_month>0x1F</day_of_month><time>10:00</time>", 8, 0, 1, 10, 0},
      {"<repeat>2</repeat><day_of_month> 12th</day_of_month><days>3</days><time>10:00</time>", 8, 0, 12, 10,
       0},
      {"<repeat>0</repeat><days>3</days><day_of_month>4</day_of_month><time>10:00</time>", 6, 0, 0, 10, 0},
      // Blank content is no text; blanks around a value are part of it.
      {"<repeat>1</repeat><days>\n    </days><time>\n    10:30\n</time>", 7, 0x01, 0, 10, 30},
      {"<repeat>2</repeat><day_of_month>\n    </day_of_month><time>10:00</time>", 8, 0, 0, 10, 0},
  };
  for (const Case& c : cases) {
    ApplyReg(kResetScheduler);
    EXPECT_EQ(ImportScheduledScans("<scheduled_scans><full>" + c.children + "</full></scheduled_scans>"), 0)
        << c.children;
    const std::vector<Entry> entries = LoadEntries();
    // Stops here on a mismatch, since the lines below read element 0.
    ASSERT_EQ(entries.size(), 1u) << c.children;
    EXPECT_EQ(entries[0].recursive_type, c.recursive_type) << c.children;
    // Day n sets bit n - 1, taken modulo 32. So 33 lands on bit 0 like day 1, 0 and "x" land on
    // bit 31, and "-1,32" sets bits 30 and 31, which is 0xC0000000. Empty items are skipped, and a
    // list with no items at all counts as day 1. At most 32 items are read: a 7 in place 33 is
    // dropped, in place 32 it gives 0x41.
    EXPECT_EQ(entries[0].day_of_week, c.day_of_week) << c.children;
    // A missing or blank element gives 0, which no written number can. 0 is raised to 1, and 45 is
    // lowered to 31, as is -3, which ends up at the upper limit. "0x1F" stops at the x, reads as 0
    // and becomes 1, while " 12th" gives 12.
    EXPECT_EQ(entries[0].day_of_month, c.day_of_month) << c.children;
    // Hours are limited to 23 and minutes to 59, and negative numbers also end at the upper limit:
    // "-1:x" is 23:00 and "+9:-5" is 9:59. Without a colon, "123" gives 12:00.
    EXPECT_EQ(entries[0].start_hour, c.start_hour) << c.children;
    EXPECT_EQ(entries[0].start_min, c.start_min) << c.children;
    // Fixed for each imported schedule. Export requires the same values, so an entry with others
    // could not be exported again.
    EXPECT_EQ(entries[0].type, 3u);
    EXPECT_EQ(entries[0].apptype, 1u);
    EXPECT_EQ(entries[0].cmd, u"av_task.exe");
  }
}

TEST_F(ScheduledScansTest, ReadsEnabledAndTheFullScanOptions) {
  struct Case {
    std::string children;
    std::uint32_t enabled;
    std::u16string param;
  };
  // Missing, empty or blank enabled content means 1, and so does a comment ahead of the 0; "abc"
  // reads as 0, and 2 becomes 1. The drive options count when the number is 1, so "01" and " 1"
  // do, but "0x1", "true" and 2 do not. Priority 1 with both drives gives 240 + 2 + 1 = 243. Text
  // such as "x" reads as priority 0 and adds 16, whereas an absent or unknown priority adds
  // nothing.
  const Case cases[] = {
      {"", 1, u"-f -x -z -o 0"},
      {"<enabled>0</enabled><network_drives>1</network_drives><removable_media>1</removable_media>"
       "<priority>1</priority>",
       0, u"-f -x -z -o 243"},
      {"<enabled>2</enabled><removable_media> 1</removable_media><priority>2</priority>", 1,
       u"-f -x -z -o 34"},
      {"<enabled>abc</enabled><network_drives>01</network_drives><priority>x</priority>", 0,
       u"-f -x -z -o 17"},
      {"<enabled></enabled><network_drives>0x1</network_drives><removable_media>2</removable_media>"
       "<priority>7</priority>",
       1, u"-f -x -z -o 0"},
      {"<enabled><!-- no --> 0</enabled><network_drives>true</network_drives><priority>-1</priority>", 1,
       u"-f -x -z -o 0"},
      {"<enabled>\n    </enabled><network_drives>\n</network_drives><priority>\n    </priority>", 1,
       u"-f -x -z -o 0"},
  };
  for (const Case& c : cases) {
    ApplyReg(kResetScheduler);
    // The valid repeat and time are appended to each case, because without them the schedule would
    // be rejected before its options matter.
    EXPECT_EQ(ImportScheduledScans("<scheduled_scans><full>" + c.children +
                                   "<repeat>0</repeat><time>10:00</time></full></scheduled_scans>"),
              0)
        << c.children;
    const std::vector<Entry> entries = LoadEntries();
    ASSERT_EQ(entries.size(), 1u) << c.children;
    EXPECT_EQ(entries[0].enabled, c.enabled) << c.children;
    // Converted to UTF-8 so that a failure shows readable text.
    EXPECT_EQ(U8(entries[0].param), U8(c.param)) << c.children;
  }
}

TEST_F(ScheduledScansTest, RejectedSchedulesFailTheImportButTheOthersGoIn) {
  // The first entry is a scan that a good schedule would overwrite; the second differs by apptype
  // and has to survive in any case.
  ApplyReg(EntryReg({.id = 1000, .param = u"-q -x", .description = u"mine"}) +
           EntryReg({.id = 1001, .apptype = 2, .param = u"-q -x", .description = u"other program"}));
  // Three groups: a repeat that is missing or not exactly 0, 1 or 2, where a leading blank is
  // already too much; a time that is missing, empty or blank; and a directory scan without a
  // directory. Blank text counts as none in each of these.
  const std::string rejected[] = {
      "<full><repeat>3</repeat><time>10:00</time></full>",
      "<full><repeat> 1</repeat><time>10:00</time></full>",
      "<full><time>10:00</time></full>",
      "<quick><repeat>0</repeat></quick>",
      "<quick><repeat>0</repeat><time></time></quick>",
      "<directory><repeat>0</repeat><time>10:00</time></directory>",
      "<directory><repeat>0</repeat><time>10:00</time><directory></directory></directory>",
      "<quick><repeat>0</repeat><time>\n    </time></quick>",
      "<directory><repeat>0</repeat><time>10:00</time><directory>\n    </directory></directory>",
  };
  for (const std::string& schedule : rejected) {
    EXPECT_EQ(ImportScheduledScans("<scheduled_scans>" + schedule + "</scheduled_scans>"), -1) << schedule;
  }
  // Still the seeded description, so none of the rejected schedules touched the entry they would
  // have replaced.
  EXPECT_EQ(LoadEntries()[0].description, u"mine");

  // Rejected schedules between good ones: the good ones are still imported.
  std::string all = "<scheduled_scans><quick><repeat>0</repeat><time>01:00</time></quick>";
  for (const std::string& schedule : rejected) all += schedule;
  // Element names are case-sensitive, so FULL is as unknown as other, and neither leads to an
  // entry.
  all +=
      "<other><repeat>0</repeat><time>10:00</time></other><FULL><repeat>0</repeat><time>10:00</time></FULL>";
  all += "<directory><repeat>0</repeat><time>02:00</time><directory>D:\\Data</directory></directory>";
  // The result reports the rejected schedules although the good ones were written. The quick scan
  // goes into entry 1000 first and the directory scan then replaces it, so two entries remain.
  EXPECT_EQ(ImportScheduledScans(all + "</scheduled_scans>"), -1);
  const std::vector<Entry> entries = LoadEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 1000u);
  // A path without blanks is stored without quotes; the entries with My Files show the quoted
  // form.
  EXPECT_EQ(entries[0].param, u"-o 18 -x -z -d D:\\Data");
  EXPECT_EQ(entries[0].description, u"Directory scan");
  EXPECT_EQ(entries[0].start_hour, 2u);
  EXPECT_EQ(entries[1].description, u"other program");
}

TEST_F(ScheduledScansTest, EverySchedulesChangesTheFirstScanEntry) {
  ApplyReg(EntryReg({.id = 1001, .apptype = 2, .param = u"-f", .description = u"other program"}) +
           EntryReg({.id = 1002, .type = 5, .param = u"-f", .description = u"not a scan"}) +
           EntryReg({.id = 1003, .start_hour = 4, .param = u"-f -x -z -o 0", .description = u"first"}) +
           EntryReg({.id = 1004, .start_hour = 5, .param = u"-f -x -z -o 0", .description = u"second"}));
  // Taken through the library before the import, so untouched entries can be compared in exactly
  // the form LoadEntries returns.
  const std::vector<Entry> before = LoadEntries();
  EXPECT_EQ(
      ImportScheduledScans("<scheduled_scans><full><repeat>0</repeat><time>10:00</time></full>"
                           "<quick><enabled>0</enabled><repeat>1</repeat><days>2</days><time>11:00</time>"
                           "</quick></scheduled_scans>"),
      0);
  const Entry quick = {.id = 1003,
                       .enabled = 0,
                       .recursive_type = 7,
                       .day_of_week = 2,
                       .start_hour = 11,
                       .param = u"-q -x",
                       .description = u"Quick scan"};
  // 1001 is passed over for its apptype and 1002 for its type, which makes 1003 the first scan
  // entry. Both schedules are written there in turn and the quick scan remains, with the id kept;
  // 1004 is a scan too but is never reached.
  EXPECT_EQ(LoadEntries(), (std::vector<Entry>{before[0], before[1], quick, before[3]}));
}

TEST_F(ScheduledScansTest, AddsAnEntryOnlyWhenThereIsNoScanEntry) {
  const Entry other = {.id = 1004, .apptype = 2, .param = u"-f", .description = u"other program"};
  ApplyReg(EntryReg(other));
  EXPECT_EQ(ImportScheduledScans("<scheduled_scans><quick><repeat>0</repeat><time>10:00</time></quick>"
                                 "<full><repeat>0</repeat><time>11:00</time></full></scheduled_scans>"),
            0);
  const std::vector<Entry> entries = LoadEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], other);
  // A new id is one above the highest in the scheduler, counting entries of other programs: 1004
  // leads to 1005. The full scan then finds the quick scan just added and replaces it, so there is
  // no 1006.
  EXPECT_EQ(entries[1].id, 1005u);
  EXPECT_EQ(entries[1].param, u"-f -x -z -o 0");
  EXPECT_EQ(entries[1].start_hour, 11u);
}

TEST_F(ScheduledScansTest, ASchedulerThatAlreadyHoldsTheScheduleIsLeftAlone) {
  // Description and id are no part of the identity, so "custom" shows
  // whether the entry was written.
  const Entry existing = {
      .id = 1000, .recursive_type = 6, .start_hour = 10, .param = u"-f -x -z -o 0", .description = u"custom"};
  const std::string same =
      "<scheduled_scans><full><repeat>0</repeat><time>10:00</time></full></scheduled_scans>";
  ApplyReg(EntryReg(existing));
  EXPECT_EQ(ImportScheduledScans(same), 0);  // a partial configuration
  EXPECT_EQ(LoadEntries(), std::vector<Entry>{existing});

  // With partial_configuration 0 a schedule in the scheduler no longer counts as known. It is
  // written over the same entry, which keeps id 1000 and gets the standard description.
  EXPECT_EQ(ImportScheduledScans(same, kFullPartialOff), 0);
  Entry rewritten = existing;
  rewritten.description = u"Full scan";
  EXPECT_EQ(LoadEntries(), std::vector<Entry>{rewritten});
}

TEST_F(ScheduledScansTest, AScheduleRepeatedInTheFileChangesNothing) {
  ApplyReg(EntryReg({.id = 1000, .param = u"-q -x"}));
  EXPECT_EQ(ImportScheduledScans("<scheduled_scans><full><repeat>0</repeat><time>10:00</time></full>"
                                 "<quick><repeat>0</repeat><time>11:00</time></quick>"
                                 "<full><repeat>0</repeat><time>10:00</time></full></scheduled_scans>",
                                 kFullPartialOff),
            0);
  const std::vector<Entry> entries = LoadEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The third schedule equals the first and is skipped, even though the entry holds the quick scan
  // by then. Had it been written, the entry would be the full scan at 10:00 again. This check
  // within the file works with partial_configuration 0 as well.
  EXPECT_EQ(entries[0].param, u"-q -x");
  EXPECT_EQ(entries[0].start_hour, 11u);
}

TEST_F(ScheduledScansTest, AnotherVendorsAntivirusKeepsSchedulesOut) {
  ApplyReg(std::string(kCompetingProductReg) + kAvKeyReg + "\"sch_scan_ignore_3rd_party\"=dword:00000007\n");
  const std::string schedule = "<full><repeat>0</repeat><time>10:00</time></full>";
  EXPECT_EQ(ImportScheduledScans("<scheduled_scans>" + schedule + "</scheduled_scans>"), -1);
  EXPECT_TRUE(LoadEntries().empty());
  EXPECT_EQ(Dword(kAvKey, u"sch_scan_ignore_3rd_party"), 7u);
  EXPECT_NE(
      LogText().find("Third-Party AV (Other AV, ) is installed. To avoid conflicts, scheduled AV scans will "
                     "not be imported.\n"),
      std::string::npos)
      << LogText();

  // The check runs also without any scheduled_scans element.
  EXPECT_EQ(Import(WriteFile("none.xml", ConfigWithAntivirus(""))), -1);

  const std::size_t log_before = LogText().size();
  EXPECT_EQ(ImportScheduledScans(
                "<scheduled_scans><ignore_3rd_party_av_conflicts>1</ignore_3rd_party_av_conflicts>" +
                schedule + "</scheduled_scans>"),
            0);
  EXPECT_EQ(LoadEntries().size(), 1u);
  EXPECT_EQ(Dword(kAvKey, u"sch_scan_ignore_3rd_party"), 1u);
  EXPECT_EQ(LogText().find("ImportScheduledTaskSettings", log_before), std::string::npos) << LogText();
}

TEST_F(ScheduledScansTest, StoresTheIgnoreSettingAlsoWhenAbsent) {
  ApplyReg(std::string(kAvKeyReg) + "\"sch_scan_ignore_3rd_party\"=dword:00000007\n");
  EXPECT_EQ(ImportScheduledScans("<scheduled_scans/>"), 0);
  // The absent element overwrites the 7 with 0. The log line shows that the product check still
  // ran for a section without schedules.
  EXPECT_EQ(Dword(kAvKey, u"sch_scan_ignore_3rd_party"), 0u);
  EXPECT_NE(LogText().find("ImportScheduledTaskSettings(), bExcludeVellmar: 0"), std::string::npos)
      << LogText();
  EXPECT_EQ(ImportScheduledScans(
                "<scheduled_scans><ignore_3rd_party_av_conflicts>0x10</ignore_3rd_party_av_conflicts>"
                "</scheduled_scans>"),
            0);
  // This element accepts hexadecimal text, unlike the drive options of a full scan, where 0x1 is
  // not read as 1.
  EXPECT_EQ(Dword(kAvKey, u"sch_scan_ignore_3rd_party"), 16u);
}

TEST_F(ScheduledScansTest, GatewayImportClearsTheScanEntriesFirst) {
  const Entry other = {.id = 1000, .apptype = 2, .param = u"-f", .description = u"other program"};
  // Types 3 and 4 with apptype 1 are the scans to be cleared. The first entry belongs to another
  // program and the last has type 9, so these two have to stay.
  const std::string scheduler =
      EntryReg(other) + EntryReg({.id = 1001, .param = u"-q -x"}) +
      EntryReg({.id = 1002, .type = 4, .param = u"-f -x -z -o 0"}) +
      EntryReg({.id = 1003, .type = 9, .param = u"-q -x", .description = u"type 9"});
  ApplyReg(scheduler);
  const std::vector<Entry> before = LoadEntries();
  // An empty scheduled_scans clears nothing.
  EXPECT_EQ(Advanced(WriteFile("empty.xml",
                               ConfigWithAntivirus("<scheduled_scans><!-- none --></scheduled_scans>")),
                     u"gwb_import"),
            0);
  EXPECT_EQ(LoadEntries(), before);

  // One child element is enough to start the clearing, even if it is no schedule.
  EXPECT_EQ(Advanced(WriteFile("ignore.xml",
                               ConfigWithAntivirus("<scheduled_scans><ignore_3rd_party_av_conflicts>0"
                                                   "</ignore_3rd_party_av_conflicts></scheduled_scans>")),
                     u"gwb_import"),
            0);
  EXPECT_EQ(LoadEntries(), (std::vector<Entry>{before[0], before[3]}));

  // A schedule after clearing gets an entry of its own, also when it equals
  // a deleted one.
  ApplyReg(EntryReg({.id = 1001, .recursive_type = 6, .start_hour = 10, .param = u"-q -x"}));
  // The gateway mode of the Advanced calls is still in effect for this plain import. It deletes
  // 1001 before the schedule is compared, so the equal schedule is not taken as known.
  EXPECT_EQ(ImportScheduledScans("<scheduled_scans><quick><repeat>0</repeat><time>10:00</time></quick>"
                                 "</scheduled_scans>"),
            0);
  const std::vector<Entry> entries = LoadEntries();
  ASSERT_EQ(entries.size(), 3u);
  // The new id follows 1003, the highest one left. Had 1001 been kept as known, the third entry
  // would be 1003 itself.
  EXPECT_EQ(entries[2].id, 1004u);
  EXPECT_EQ(entries[2].param, u"-q -x");
}

TEST_F(ScheduledScansTest, ADatedEntryComesBackMonthlyOnDayZero) {
  ApplyReg(EntryReg({.id = 1000,
                     .type = 4,
                     .recursive_type = 0,
                     .start_hour = 8,
                     .year = 2030,
                     .month = 12,
                     .day = 24,
                     .param = u"-q -x"}));
  const std::string scans = ExportScheduledScans();
  EXPECT_NE(
      scans.find("<quick><enabled>1</enabled><repeat>2</repeat><date>2030/12/24</date><time>08:00</time>"
                 "</quick>"),
      std::string::npos)
      << scans;
  ApplyReg(kResetScheduler);
  EXPECT_EQ(ImportScheduledScans(scans), 0);
  const std::vector<Entry> entries = LoadEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The import does not take the date: repeat 2 makes it a monthly entry of type 3, and as the
  // file has no day_of_month that field is 0. Exporting a dated entry and importing it therefore
  // does not restore it.
  EXPECT_EQ(entries[0].type, 3u);
  EXPECT_EQ(entries[0].recursive_type, 8u);
  EXPECT_EQ(entries[0].day_of_month, 0u);
  EXPECT_EQ(entries[0].year, 0u);
}

TEST_F(ScheduledScansTest, DirectoryNamesOfAnyLengthAndScript) {
  // Combines a blank, quotes inside the path, an accented letter and a character that needs two
  // UTF-16 units.
  const std::u16string unusual = u"D:\\Données \"x\" 😀";
  const std::u16string long_name = u"E:\\" + std::u16string(4000, u'l');
  for (const std::u16string& directory : {unusual, long_name}) {
    ApplyReg(kResetScheduler);
    EXPECT_EQ(
        ImportScheduledScans("<scheduled_scans><directory><repeat>0</repeat><time>10:00</time><directory>" +
                             U8(directory) + "</directory></directory></scheduled_scans>"),
        0);
    const std::vector<Entry> entries = LoadEntries();
    ASSERT_EQ(entries.size(), 1u);
    // The stored parameter text is limited to 519 UTF-16 units, switches included. The long path
    // has 4003, so it is cut.
    EXPECT_LE(entries[0].param.size(), 519u);
    const std::string scans = ExportScheduledScans();
    if (directory == unusual) {
      EXPECT_NE(scans.find("<directory>" + U8(u"D:\\Données \"x\" 😀") + "</directory>"), std::string::npos)
          << scans;
    } else {
      // Just the beginning can be compared, because the rest of the path was lost when the entry
      // was stored.
      EXPECT_NE(scans.find("<directory>E:\\lll"), std::string::npos);
    }
  }
}

TEST_F(ScheduledScansTest, DirectoriesWhosePathsLookLikeSwitchesStayDirectoryScans) {
  // Each path contains text that looks like a switch for another kind of scan, or like -d itself.
  // Export must take what follows the real -d as the path without searching it for switches.
  for (const char* directory : {"C:\\my-files", "D:\\data-quarterly", "E:\\x-q -f", "-d C:\\-f"}) {
    SCOPED_TRACE(directory);
    ApplyReg(kResetScheduler);
    EXPECT_EQ(
        ImportScheduledScans("<scheduled_scans><directory><repeat>0</repeat><time>10:00</time><directory>" +
                             std::string(directory) + "</directory></directory></scheduled_scans>"),
        0);
    const std::string scans = ExportScheduledScans();
    EXPECT_NE(scans.find("<directory>" + std::string(directory) + "</directory>"), std::string::npos)
        << scans;
    // The directory element alone would not show a second, wrongly recognised scan, so the other
    // two kinds are ruled out as well.
    EXPECT_EQ(scans.find("<full>"), std::string::npos) << scans;
    EXPECT_EQ(scans.find("<quick>"), std::string::npos) << scans;
  }
}

TEST_F(ScheduledScansTest, ParameterTextsOfSeveralKilobytes) {
  // Longer than the import would ever write, since such text can still be in the scheduler. The
  // blank near its end makes the quotes necessary.
  const Entry huge = {.id = 1000,
                      .recursive_type = 6,
                      .start_hour = 10,
                      .param = u"-o 18 -x -z -d \"F:\\" + std::u16string(6000, u'h') + u" x\"",
                      .description = u"huge"};
  ApplyReg(EntryReg(huge));
  const std::string scans = ExportScheduledScans();
  EXPECT_NE(scans.find("<directory>F:\\hhh"), std::string::npos);
  // Together with the line above, this shows that export passes on both ends of the path and does
  // not apply the limit of 519.
  EXPECT_NE(scans.find("hhh x</directory>"), std::string::npos);
  // Imported back, the text would be cut to 519 characters; the identity
  // sees only its beginning, so the entry counts as known and stays as it is.
  EXPECT_EQ(ImportScheduledScans(scans), 0);
  // Compared inside EXPECT_TRUE, so a failure does not print thousands of characters.
  EXPECT_TRUE(LoadEntries() == std::vector<Entry>{huge});
  // Written as a new entry, it is cut.
  ApplyReg(kResetScheduler);
  EXPECT_EQ(ImportScheduledScans(scans), 0);
  const std::vector<Entry> entries = LoadEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The cut is made at a fixed length regardless of content, so the closing quote is lost with the
  // rest of the path.
  EXPECT_TRUE(entries[0].param == huge.param.substr(0, 519));
}

}  // namespace
}  // namespace tvx::test
