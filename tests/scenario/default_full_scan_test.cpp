// The default weekly full scan that an import of an old client's file without
// antivirus settings writes straight into the scheduler's key.
#include <gtest/gtest.h>

#include <string>

#include "scenario/schedule_support.h"

namespace tvx::test {
namespace {

using namespace sched;

const std::string kOldFileWithoutAntivirus =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sentrova_configuration>\n"
    "<sentrova_version>4.3.1</sentrova_version>\n</sentrova_configuration>\n";

// The name is used as given, without padding, so a caller passes all six digits of a numbered
// entry: 1000 is u"001000", and u"1000" would be another key. The path has no root, unlike
// kSchedulerDumpKey.
std::u16string EntryKey(const std::u16string& name) { return std::u16string(kSchedulerKey) + u"\\" + name; }

const std::u16string kSchedulerDumpKey = u"HKEY_LOCAL_MACHINE\\" + std::u16string(kSchedulerKey);

class DefaultFullScanTest : public MachineTest {
 protected:
  // Writes the same file on every call, so repeated calls import identical content. The result
  // must be 0 even in the tests where no scan is added.
  void ImportOldFile() { EXPECT_EQ(Import(WriteFile("old.xml", kOldFileWithoutAntivirus)), 0); }

  // A missing key ends only this helper, since a fatal assertion returns from the function it
  // stands in; the caller's later checks still run and show which subkeys are there.
  void ExpectDefaultEntry(const std::u16string& name) {
    const std::u16string key = EntryKey(name);
    ASSERT_TRUE(KeyExists(key)) << U8(name) << "\n" << RegDump(kSchedulerDumpKey);
    EXPECT_EQ(Dword(key, u"enabled"), 1u);
    EXPECT_EQ(Dword(key, u"apptype"), 1u);
    EXPECT_EQ(Dword(key, u"type"), 3u);
    EXPECT_EQ(Dword(key, u"recursive_type"), 7u);
    EXPECT_EQ(Dword(key, u"start_hour"), 18u);
    EXPECT_EQ(Dword(key, u"start_min"), 30u);
    EXPECT_EQ(Dword(key, u"day_of_week"), 2u);
    EXPECT_EQ(String(key, u"cmd"), u"av_task.exe");
    EXPECT_EQ(String(key, u"description"), u"Full Scan");
    EXPECT_EQ(String(key, u"param"), u"-f -x -z -o 18");
  }

  // Names of the scheduler's subkeys, in enumeration order.
  std::string SubkeyNames() {
    std::string names;
    const std::string dump = RegDump(kSchedulerDumpKey);
    // The closing backslash keeps the scheduler key's own header line from matching. The search
    // respects case, so the prefix must be spelled as the dump spells it; otherwise the result is
    // empty, which some tests expect for a key without subkeys.
    const std::string prefix = "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\";
    for (std::size_t at = dump.find(prefix); at != std::string::npos; at = dump.find(prefix, at + 1)) {
      const std::size_t start = at + prefix.size();
      // Each name is followed by a space, the last one too: the header ending in \001000] adds
      // "001000 ". Expected texts therefore end in a space.
      names += dump.substr(start, dump.find(']', start) - start) + " ";
    }
    return names;
  }
};

// The gap from 1001 to 1004 is not filled: the largest number is 1005, so the new entry is 1006.
// The subkey "extra" has no number and stays as it is.
TEST_F(DefaultFullScanTest, TakesTheLargestNumberPlusOne) {
  ApplyReg(std::string(kSchedulerKeyReg) + EntryReg({.id = 1000}) + EntryReg({.id = 1005}) +
           "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\extra]\n");
  ImportOldFile();
  ExpectDefaultEntry(u"001006");
  EXPECT_EQ(SubkeyNames(), "001000 001005 001006 extra ");
}

TEST_F(DefaultFullScanTest, NumbersFrom1000) {
  ApplyReg(kSchedulerKeyReg);
  ImportOldFile();
  ExpectDefaultEntry(u"001000");

  // Deleting the key with its subkeys first matters: the 001000 that the import above added would
  // otherwise count as the default scan already present. With only 7 there, 7 + 1 = 8 lies below
  // the first number, so 1000 is used.
  ApplyReg("[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler]\n" +
           std::string(kSchedulerKeyReg) + EntryReg({.id = 7}));
  ImportOldFile();
  ExpectDefaultEntry(u"001000");
  EXPECT_EQ(SubkeyNames(), "000007 001000 ");
}

TEST_F(DefaultFullScanTest, OnlyFilesThatMentionVersion4_3) {
  ApplyReg(kSchedulerKeyReg);
  EXPECT_EQ(Import(WriteFile("new.xml",
                             "<sentrova_configuration><sentrova_version>6.0</sentrova_version>"
                             "</sentrova_configuration>")),
            0);
  EXPECT_EQ(SubkeyNames(), "");
  EXPECT_EQ(Import(WriteFile("mixed.xml",
                             "<sentrova_configuration><sentrova_version>5.4.3.100</sentrova_version>"
                             "</sentrova_configuration>")),
            0);
  EXPECT_EQ(SubkeyNames(), "001000 ");
}

// Without the scheduler key the import still succeeds but has nowhere to put the scan, and it must
// not make the key itself.
TEST_F(DefaultFullScanTest, NeverCreatesTheSchedulerKey) {
  ApplyReg(kAvKeyReg);
  ImportOldFile();
  EXPECT_FALSE(KeyExists(kSchedulerKey));
}

TEST_F(DefaultFullScanTest, StopsAbove64NumberedEntries) {
  std::string reg = kSchedulerKeyReg;
  // The names are written without padding, "1" to "64". The largest gives 65, which is below 1000,
  // so the added entry is still 001000.
  for (std::uint32_t id = 1; id <= 64; ++id) {
    reg += "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\" + std::to_string(id) + "]\n";
  }
  // Names that read as 0 do not count.
  reg +=
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\000000]\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\name]\n";
  ApplyReg(reg);
  ImportOldFile();  // 64 entries: one more
  ExpectDefaultEntry(u"001000");
  // 65 entries, none of them the default scan: nothing.
  ApplyReg(std::string(kSchedulerKeyReg) + EntryReg({.id = 1000, .description = u"changed"}));
  // ApplyReg adds to what is there, so the 64 names remain and 001000 makes 65. Comparing the
  // whole dump also catches a changed value, not just a new subkey.
  const std::string before = RegDump(kSchedulerDumpKey);
  ImportOldFile();
  EXPECT_EQ(RegDump(kSchedulerDumpKey), before);
}

TEST_F(DefaultFullScanTest, IsAddedOnceHoweverOftenTheFileIsImported) {
  ApplyReg(kSchedulerKeyReg);
  // The first import adds 001000; the other three must recognise it by its settings instead of
  // adding 001001 and so on.
  for (int import = 0; import < 4; ++import) ImportOldFile();
  ExpectDefaultEntry(u"001000");
  EXPECT_EQ(SubkeyNames(), "001000 ");
}

TEST_F(DefaultFullScanTest, AnEntryWithTheDefaultScansSettingsCountsAsIt) {
  const Entry same{.id = 1003,
                   .day_of_week = 2,
                   .start_hour = 18,
                   .start_min = 30,
                   .cmd = u"other.exe",
                   .param = u"-f -x -z -o 18",
                   .description = u"mine"};
  struct Case {
    Entry entry;
    std::string names_after;
  };
  // Each variant differs from the matching entry in one field only, so a failing case points at
  // the field that the comparison missed. An entry that does not match leads to a new one at 1003
  // + 1 = 1004.
  Entry disabled = same;
  disabled.enabled = 0;
  Entry other_time = same;
  other_time.start_min = 31;
  Entry not_a_scan = same;
  not_a_scan.type = 5;
  Entry other_program = same;
  other_program.apptype = 2;
  const Case cases[] = {
      {same, "001003 "},  // description and program are no part of the identity
      {disabled, "001003 001004 "},
      {other_time, "001003 001004 "},
      {not_a_scan, "001003 001004 "},
      {other_program, "001003 001004 "},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh key; an entry added for the case before would count as the
    // default scan.
    ApplyReg("[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler]\n" +
             std::string(kSchedulerKeyReg) + EntryReg(c.entry));
    ImportOldFile();
    EXPECT_EQ(SubkeyNames(), c.names_after) << testing::PrintToString(c.entry);
    EXPECT_EQ(String(EntryKey(u"001003"), u"description"), u"mine");
  }
}

TEST_F(DefaultFullScanTest, ThousandsOfEntriesWriteNothing) {
  std::string reg = kSchedulerKeyReg;
  for (std::uint32_t id = 1; id <= 3000; ++id) {
    reg += "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\" + std::to_string(id) + "]\n";
  }
  ApplyReg(reg);
  ImportOldFile();
  // 003001 would follow the largest number and 001000 is the first number given out; neither may
  // appear. The unpadded "1000" made above is a different key from 001000.
  EXPECT_FALSE(KeyExists(EntryKey(u"003001")));
  EXPECT_FALSE(KeyExists(EntryKey(u"001000")));
}

TEST_F(DefaultFullScanTest, NotWhileAnotherVendorsAntivirusIsInstalled) {
  // An empty scheduler key alone would get 001000, as in NumbersFrom1000, so the competing product
  // is what makes the difference here.
  ApplyReg(std::string(kSchedulerKeyReg) + kCompetingProductReg);
  ImportOldFile();
  EXPECT_EQ(SubkeyNames(), "");
}

TEST_F(DefaultFullScanTest, ANameTooLongToReadDoesNotEndTheWalk) {
  // The long name comes first in enumeration order; 001005 after it must
  // still be counted.
  ApplyReg(std::string(kSchedulerKeyReg) +
           "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\0000000000000000000002000]\n" +
           EntryReg({.id = 1005, .description = u"mine"}));
  ImportOldFile();
  EXPECT_EQ(String(EntryKey(u"001005"), u"description"), u"mine");
  // Had the long name been counted as 2000, the new entry would be 002001.
  ExpectDefaultEntry(u"001006");
  EXPECT_EQ(SubkeyNames(), "0000000000000000000002000 001005 001006 ");
}

TEST_F(DefaultFullScanTest, NeverWritesOverAnExistingEntry) {
  // "-1" reads as the largest unsigned number, so the count wraps around to
  // the first number, 1000, which is taken.
  ApplyReg(std::string(kSchedulerKeyReg) +
           "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\-1]\n" +
           EntryReg({.id = 1000, .description = u"mine"}) +
           EntryReg({.id = 1001, .description = u"mine too"}));
  ImportOldFile();
  EXPECT_EQ(String(EntryKey(u"001000"), u"description"), u"mine");
  EXPECT_EQ(String(EntryKey(u"001001"), u"description"), u"mine too");
  // Both 1000 and 1001 are taken, so the search has to go on past more than one existing entry to
  // the first free number, 1002.
  ExpectDefaultEntry(u"001002");
}

}  // namespace
}  // namespace tvx::test
