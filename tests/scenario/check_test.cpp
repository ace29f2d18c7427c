// avconfig check: every fault an import would pass over in silence, once, at
// its line; nothing on a sound file; neither the file nor the machine touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "scenario/avconfig_runner.h"
#include "scenario/json_value.h"

namespace {

using tvx::test::AvconfigFolder;
using tvx::test::AvconfigRun;

// One fault of each kind, each on a line of its own (the line numbers are
// those of this text).
constexpr const char* kFaultyConfiguration = R"(<?xml version="1.0" encoding="UTF-8"?>
<sentrova_configuration>
    <sentrova_version>5.4.0</sentrova_version>
    <partial_configuration>1</partial_configuration>
    <antivirus>
        <enabled>true</enabled>
        <enabled>1</enabled>
        <shell_integratoin>1</shell_integratoin>
        <level>3</level>
        <multi_process_limit>4x</multi_process_limit>
        <scan_on_insertion> 1</scan_on_insertion>
        <scheduled_scans>
            <ignore_3rd_party_av_conflicts>0</ignore_3rd_party_av_conflicts>
            <full>
                <repeat>3</repeat>
                <time>18:30</time>
            </full>
            <quick>
                <repeat>0</repeat>
            </quick>
            <directory>
                <repeat>0</repeat>
                <time>02:00</time>
            </directory>
            <weekly/>
        </scheduled_scans>
        <on_demand_scanning>
            <heuristic_scanning>
                <level>9</level>
            </heuristic_scanning>
            <exclusions>
                <folder>..\Temp</folder>
                <file>C:\a\..\b.txt</file>
                <file>C:\ok.txt</file>
            </exclusions>
        </on_demand_scanning>
        <real_time_protection>
            <enabled>0</enabled>
            <conflicting_rtp_action>never</conflicting_rtp_action>
            <when>9</when>
            <ignore_system_when>7</ignore_system_when>
        </real_time_protection>
    </antivirus>
</sentrova_configuration>
)";

// Another vendor's product on the machine that runs the check: it must not
// keep the check from looking at the schedules.
constexpr const char* kCompetingProduct =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\other]\n"
    "\"instanceGuid\"=\"{11111111-2222-3333-4444-555555555555}\"\n"
    "\"displayName\"=\"Other AV\"\n"
    "\"pathToSignedProductExe\"=\"C:\\\\Other\\\\other.exe\"\n";

// Splits a report so that ElementsAre can compare it finding by finding. The newline that ends the
// last line adds no empty element and an empty report gives an empty vector, while a blank line
// inside the text stays as an empty string and would fail an exact match.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the check twice over the same faulty text, first for the readable report and then for the
// JSON one. The file and the machine are compared between the two runs, so that comparison covers
// the plain run.
TEST(CheckTest, ReportsEachFaultOnceAtItsLineAndChangesNothing) {
  AvconfigFolder folder;
  folder.ApplyReg(kCompetingProduct);
  // Taken after the competing product is applied, so its keys are part of the baseline. Taken
  // earlier, the snapshot would differ from the later export by those keys even if the check wrote
  // nothing.
  const std::string machine_before = folder.EditorExport();
  folder.Write("faulty.xml", kFaultyConfiguration);

  // The conflict setting in the text is 0 and the other product is in place, yet findings for
  // full, quick and directory are expected below: the schedules are still examined.
  const AvconfigRun checked = folder.Run({"check", "faulty.xml"});
  // Exit status 1 stands for a check that ran and found something. The findings go to standard
  // output, so standard error has to stay empty even though the status is not 0.
  EXPECT_EQ(checked.status, 1) << checked.err;
  EXPECT_EQ(checked.err, "");
  EXPECT_THAT(
      Lines(checked.out),
      ::testing::ElementsAre(
          R"(faulty.xml:6: antivirus/enabled: "true" is not a boolean ("1" or "0"): read as 0, the value it started from)",
          "faulty.xml:7: antivirus/enabled: repeated element: the import reads only the first <enabled> here "
          "(line 6)",
          "faulty.xml:8: antivirus/shell_integratoin: unknown element, read by no import (did you mean "
          "<shell_integration>?)",
          "faulty.xml:9: antivirus/level: element in the wrong place: the import reads <level> only in "
          "antivirus/on_demand_scanning/heuristic_scanning",
          R"(faulty.xml:10: antivirus/multi_process_limit: "4x": the text after the number is ignored, read as 4)",
          R"(faulty.xml:11: antivirus/scan_on_insertion: " 1" is not a boolean ("1" or "0"): read as 0, the value it started from)",
          R"(faulty.xml:14: antivirus/scheduled_scans/full: schedule dropped: repeat "3" is not 0 (daily), 1 (weekly) or 2 (monthly))",
          "faulty.xml:18: antivirus/scheduled_scans/quick: schedule dropped: no time text",
          "faulty.xml:21: antivirus/scheduled_scans/directory: schedule dropped: a directory scan without a "
          "directory text",
          "faulty.xml:25: antivirus/scheduled_scans/weekly: unknown element, read by no import",
          "faulty.xml:29: antivirus/on_demand_scanning/heuristic_scanning/level: 9 is above 4: stored as 4",
          R"(faulty.xml:32: antivirus/on_demand_scanning/exclusions/folder: "..\Temp\" is dropped: it starts with ".")",
          R"(faulty.xml:33: antivirus/on_demand_scanning/exclusions/file: "C:\a\..\b.txt" is dropped: it contains "..\")",
          "faulty.xml:39: antivirus/real_time_protection/conflicting_rtp_action: \"never\" is not a conflict "
          "policy (disable, enable, always_enable): read as disable",
          "faulty.xml:40: antivirus/real_time_protection/when: when 9 is not one of its codes 0 to 5",
          "faulty.xml:41: antivirus/real_time_protection/ignore_system_when: ignore_system_when 7 is not one "
          "of its codes 0 to 3"));

  // Compares the whole content, not just the findings' lines, so a rewrite that only touched
  // whitespace or the declaration would fail as well.
  EXPECT_EQ(AvconfigFolder::Read(folder.dir() / "faulty.xml"), kFaultyConfiguration);
  // Both exports are taken from the same folder, one before and one after the run, so a single
  // value added, changed or removed in between makes the two texts differ.
  EXPECT_EQ(folder.EditorExport(), machine_before);

  // The option changes only the form of the report: the status is still 1 and the number of
  // findings is the same as in the plain run.
  const AvconfigRun as_json = folder.Run({"check", "--json", "faulty.xml"});
  EXPECT_EQ(as_json.status, 1);
  tvx::test::JsonValue report;
  // Fatal, because the lookups below need a parsed report. The raw output is attached so that a
  // parse failure can be read from the test log.
  ASSERT_TRUE(tvx::test::JsonReader::Parse(as_json.out, &report)) << as_json.out;
  // Fatal, because items 6 and 11 are indexed next and a shorter list would be read past its end.
  // The 16 matches the number of lines in the plain report, so a fault added to the XML text has
  // to be counted here too.
  ASSERT_EQ(report["findings"].items.size(), 16u);
  EXPECT_EQ(report["findings"].items[6]["line"].number, 14);
  EXPECT_EQ(report["findings"].items[6]["kind"].text, "schedule");
  EXPECT_EQ(report["findings"].items[11]["kind"].text, "exclusion");
}

TEST(CheckTest, BlankContentIsNoTextAsForTheImport) {
  AvconfigFolder folder;
  folder.Write("blank.xml",
               "<sentrova_configuration>\n  <antivirus>\n    <scheduled_scans>\n      <quick>\n"
               "        <repeat>0</repeat>\n        <time>\n        </time>\n      </quick>\n"
               "    </scheduled_scans>\n  </antivirus>\n</sentrova_configuration>\n");
  const AvconfigRun checked = folder.Run({"check", "blank.xml"});
  EXPECT_EQ(checked.status, 1) << checked.err;
  EXPECT_THAT(
      Lines(checked.out),
      ::testing::ElementsAre("blank.xml:4: antivirus/scheduled_scans/quick: schedule dropped: no time text"));
}

// The findings of a check of a file whose scheduled_scans element holds the
// given schedules, one a line from line 4.
std::vector<std::string> ScheduleFindings(const std::string& schedules) {
  // A new folder for each call, so the two calls in one test cannot see each other's file.
  AvconfigFolder folder;
  folder.Write("schedules.xml", "<sentrova_configuration>\n<antivirus>\n<scheduled_scans>\n" + schedules +
                                    "</scheduled_scans>\n</antivirus>\n</sentrova_configuration>\n");
  const AvconfigRun checked = folder.Run({"check", "schedules.xml"});
  // Holds only for schedules with at least one fault, since a file without findings ends with
  // status 0. It is an EXPECT because the fatal ASSERT forms can only be used in functions that
  // return void, and this one returns the findings.
  EXPECT_EQ(checked.status, 1) << checked.err;
  return Lines(checked.out);
}

// Times, days and decimals are reported as the import read them: a day list
// only as far as its first 63 bytes (the piece cut there as it was read), a
// decimal beyond the 32-bit range on either side as out of range.
TEST(CheckTest, ScheduleNumbersAreReportedAsTheImportReadThem) {
  // The shared pieces of the messages are joined below as prefix, line number, element path,
  // quoted text and reason, so each expected row shows only what differs.
  const std::string prefix = "schedules.xml:";
  const std::string days = ": antivirus/scheduled_scans/quick/days: ";
  const std::string time = ": antivirus/scheduled_scans/quick/time: time ";
  const std::string enabled = ": antivirus/scheduled_scans/quick/enabled: ";
  const std::string not_a_day = R"( is not a day 1 to 7 (days are numbers joined by ","))";
  const std::string not_in_a_day = " is not hh:mm within a day: read as ";
  EXPECT_THAT(
      ScheduleFindings("<quick><repeat>1</repeat><time>7:5</time><days>1,7</days></quick>\n"
                       "<quick><repeat>1</repeat><time> 07:05</time><days>+2,,3 </days></quick>\n"
                       "<quick><repeat>1</repeat><time>24:60</time><days>8</days></quick>\n"
                       "<quick><repeat>1</repeat><time>07:05x</time><days>x</days></quick>\n"
                       "<quick><repeat>1</repeat><time>123:00</time><days>" +
                       std::string(62, ',') + "23,9</days></quick>\n"),
      ::testing::ElementsAre(prefix + "5" + time + R"(" 07:05")" + not_in_a_day + "07:05",
                             prefix + "5" + days + R"("+2")" + not_a_day,  //
                             prefix + "5" + days + R"("3 ")" + not_a_day,  //
                             prefix + "6" + time + R"("24:60")" + not_in_a_day + "23:59",
                             prefix + "6" + days + R"("8")" + not_a_day,  //
                             prefix + "7" + time + R"("07:05x")" + not_in_a_day + "07:05",
                             prefix + "7" + days + R"("x")" + not_a_day,  //
                             prefix + "8" + time + R"("123:00")" + not_in_a_day + "12:00",
                             prefix + "8" + days + "only the first 63 bytes of the day list are read"));
  // The first two values lie one step outside the 32-bit range and are read as the nearest limit.
  // The third is the upper limit itself, so it passes the range test and is reported for being
  // neither 0 nor 1. Each value gets one finding only: an out-of-range number is not reported a
  // second time for being neither 0 nor 1. Repeat and time are valid in the three rows so that
  // nothing else is reported.
  EXPECT_THAT(
      ScheduleFindings("<quick><enabled>2147483648</enabled><repeat>0</repeat><time>07:05</time></quick>\n"
                       "<quick><enabled>-2147483649</enabled><repeat>0</repeat><time>07:05</time></quick>\n"
                       "<quick><enabled>2147483647</enabled><repeat>0</repeat><time>07:05</time></quick>\n"),
      ::testing::ElementsAre(prefix + "4" + enabled + R"("2147483648" is out of range: read as 2147483647)",
                             prefix + "5" + enabled + R"("-2147483649" is out of range: read as -2147483648)",
                             prefix + "6" + enabled + "2147483647 is neither 0 nor 1: read as 1 (enabled)"));
}

// The counterpart of the faulty file: status 0 and an empty report, first for the sample
// configuration and then for a file that the program itself wrote by an export.
TEST(CheckTest, SoundFilesHaveNothingToReport) {
  AvconfigFolder folder;
  // The sample is given by its path and is not copied into the folder first, unlike the files the
  // other tests write.
  const AvconfigRun sample = folder.Run({"check", AvconfigFolder::Sample("configuration.xml")});
  // Both streams are attached, because a failure here may be an unexpected finding on standard
  // output or an error on standard error.
  EXPECT_EQ(sample.status, 0) << sample.out << sample.err;
  EXPECT_EQ(sample.out, "");

  // Everything an export writes is read by the import.
  ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
  // The caller's file carries the client's version, which decides how the
  // import reads some values.
  folder.Write(
      "exported.xml",
      "<?xml version=\"1.0\"?>\n<sentrova_configuration>\n<sentrova_version>5.4.0</sentrova_version>\n"
      "</sentrova_configuration>\n");
  // Fatal, because the check that follows is meant to judge what the export wrote. Until the
  // export succeeds, exported.xml is the short file written above, which has no antivirus element.
  ASSERT_EQ(folder.Run({"export", "exported.xml"}).status, 0);
  const AvconfigRun exported = folder.Run({"check", "exported.xml"});
  EXPECT_EQ(exported.status, 0) << exported.out;
}

TEST(CheckTest, LinesCountInTheFilesOwnEncoding) {
  AvconfigFolder folder;
  // The text is kept as plain ASCII and widened in the loop. The finding is only the start of the
  // expected output, up to the part that shows the line and the sort of fault.
  const struct {
    const char* text;
    const char* finding;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<sentrova_configuration>\r\n  <antivirus>\r\n"
       "    <emailx/>\r\n  </antivirus>\r\n</sentrova_configuration>\r\n",
       "wide.xml:4: antivirus/emailx: unknown element"},
      // Where the parser gave up, counted in the file's lines, not in its bytes.
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<sentrova_configuration>\r\n  <antivirus>\r\n"
       "</sentrova_configuration>\r\n",
       "wide.xml:4: not well-formed XML"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The byte-order mark of little-endian UTF-16, which the loop below has to match by putting
    // the low byte first.
    std::string utf16 = "\xFF\xFE";
    // Widens each ASCII character to two bytes, the character and then a zero, so "<" becomes 3C
    // 00. This holds for ASCII only. The braces matter: they build a string of these two
    // characters, while parentheses would take the first as a count and give that many zero bytes.
    for (const char* at = c.text; *at != '\0'; ++at) utf16 += std::string{*at, '\0'};
    folder.Write("wide.xml", utf16);
    const AvconfigRun checked = folder.Run({"check", "wide.xml"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_THAT(checked.out, ::testing::StartsWith(c.finding));
  }
}

// A column counts the characters of its line: the byte-order mark is none of
// them, and a character outside ASCII is one whatever the encoding. A
// surrogate of UTF-16 that pairs with nothing is no character at all.
TEST(CheckTest, ColumnsCountTheCharactersOfTheLine) {
  AvconfigFolder folder;
  // Writes each code as one unit of the given size, low byte first, after the mark: U+00E9 in four
  // bytes becomes E9 00 00 00. With two bytes it forms no surrogate pairs, so codes above FFFF
  // would lose their upper bits, while a surrogate code passes through as it is, which the first
  // case relies on.
  const auto wide = [](const std::string& mark, std::u32string_view text, std::size_t unit_bytes) {
    std::string bytes = mark;
    for (const char32_t code : text) {
      // The shift binds tighter than the mask and the product tighter than the shift, so this
      // reads as (code >> (8 * b)) & 0xFF. For D800 in two bytes it gives 00 and then D8.
      for (std::size_t b = 0; b < unit_bytes; ++b) bytes.push_back(static_cast<char>(code >> 8 * b & 0xFF));
    }
    return bytes;
  };
  std::u32string unpaired = U"<sentrova_configuration>\n<antivirus><!--";
  unpaired.append(20, char32_t{0xD800});
  unpaired += U"-->\n<x/>\n</antivirus>\n</sentrova_configuration>\n";
  const struct {
    const char* what;
    // A string with its own length and not a character pointer, since the UTF-16 and UTF-32 texts
    // contain zero bytes. For the same reason the UTF-32 mark is built with an explicit length of
    // 4: without it the string would end at the first zero.
    std::string bytes;
    const char* message;
  } cases[] = {
      {"UTF-16 with unpaired surrogates", wide("\xFF\xFE", unpaired, 2),
       "placed.xml:3: antivirus/x: unknown element"},
      {"UTF-8 with its mark", "\xEF\xBB\xBF<a><b></a>\n", "at line 1, column 9: Start-end tags mismatch"},
      {"UTF-16 with its mark", wide("\xFF\xFE", U"<a><b></a>\n", 2),
       "at line 1, column 9: Start-end tags mismatch"},
      {"UTF-32 with its mark", wide(std::string("\xFF\xFE\0\0", 4), U"<a><b></a>\n", 4),
       "at line 1, column 9: Start-end tags mismatch"},
      {"UTF-32 beyond ASCII", wide(std::string("\xFF\xFE\0\0", 4), U"<a>\n<b t=\"\u00e9\u00e9\"></a>\n", 4),
       "at line 2, column 13: Start-end tags mismatch"},
      {"UTF-8 beyond ASCII", "<a>\n<b t=\"\xC3\xA9\xC3\xA9\"></a>\n",
       "at line 2, column 13: Start-end tags mismatch"},
  };
  // In <a><b></a> the closing tag starts at column 7 and its name at column 9, which is the column
  // expected with each of the three marks. A mark counted as one character would give 10, and the
  // three bytes of the UTF-8 mark would give 12. In <b t="éé"></a> the name in the closing tag is
  // at column 13, while counting UTF-8 bytes would give 15.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    folder.Write("placed.xml", c.bytes);
    const AvconfigRun checked = folder.Run({"check", "placed.xml"});
    EXPECT_EQ(checked.status, 1);
    // A substring match, because for the parse errors the interesting part comes after the file
    // name and the start of the message.
    EXPECT_THAT(checked.out, ::testing::HasSubstr(c.message));
  }
}

// Covers files that are not well-formed and files that parse but have the wrong structure. The
// first group is reported with a line, the second, with no antivirus element or another root, with
// the file name alone.
TEST(CheckTest, FilesAnImportCannotUseAreReported) {
  AvconfigFolder folder;
  const struct {
    const char* content;
    const char* message;
  } cases[] = {
      {"<sentrova_configuration>\n  <antivirus>\n</sentrova_configuration>\n",
       "faulty.xml:3: not well-formed XML"},
      {"junk<sentrova_configuration>\n  <antivirus/>\n</sentrova_configuration>\n",
       "faulty.xml:1: not well-formed XML at line 1, column 1: text outside the root element: an import "
       "fails"},
      {"<sentrova_configuration>\n  <antivirus a=\"1\" a=\"1\"/>\n</sentrova_configuration>\n",
       "faulty.xml:2: not well-formed XML at line 2, column 4: an attribute given twice: an import fails"},
      {"<sentrova_configuration>\n  <antivirus>\n    <x b=\"1\" c=\"2\" b=\"3\"/>\n  </antivirus>\n"
       "  <y a=\"1\" a=\"2\"/>\n</sentrova_configuration>\n",
       "faulty.xml:3: not well-formed XML at line 3, column 6: an attribute given twice: an import fails"},
      {"<sentrova_configuration/>\n", "faulty.xml: sentrova_configuration: no <antivirus> element"},
      {"<configuration><antivirus/></configuration>\n",
       "faulty.xml: configuration: the root element is <configuration>, not <sentrova_configuration>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    folder.Write("faulty.xml", c.content);
    // The file name is the same for each case, so each Write replaces the content of the case
    // before it.
    const AvconfigRun checked = folder.Run({"check", "faulty.xml"});
    EXPECT_EQ(checked.status, 1);
    // Matching from the start ensures that this message is the first in the report, ahead of
    // whatever else the file might give rise to.
    EXPECT_THAT(checked.out, ::testing::StartsWith(c.message));
  }
}

namespace as_the_import_reads {

// The findings of a check of a file whose root holds head and whose
// antivirus element holds body; one finding a line.
std::string Findings(const std::string& head, const std::string& body) {
  AvconfigFolder folder;
  folder.Write("read.xml", "<sentrova_configuration>\n" + head + "<antivirus>\n" + body +
                               "</antivirus>\n</sentrova_configuration>\n");
  const AvconfigRun checked = folder.Run({"check", "read.xml"});
  // Ties the exit status to the report for each caller: 0 exactly when nothing was printed, 1
  // otherwise. It therefore serves the rows with faults and the file without any.
  EXPECT_EQ(checked.status, checked.out.empty() ? 0 : 1) << checked.err;
  return checked.out;
}

// Puts the schedule's elements into a full scan, which is why the findings expected for these rows
// name their element as full/ and then the setting.
std::string Schedule(const std::string& children) {
  return "<scheduled_scans><full>" + children + "</full></scheduled_scans>\n";
}

struct Reading {
  // Serves as the printed form of the row and as the source of its test name. Only letters and
  // digits survive in that name, so two labels that differ just in spaces or punctuation would
  // clash.
  const char* what;
  // Goes directly under the root, ahead of the antivirus section: the place of the version and the
  // partial flag.
  std::string head;
  std::string body;
  std::vector<std::string> findings;  // each a part of one line of the report
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Reading. Without it a failing row would be shown as a dump of the bytes of the struct.
void PrintTo(const Reading& row, std::ostream* out) { *out << row.what; }

// Every value the import does not take as the file writes it is reported,
// from the import's own reading: texts that do not come first, settings
// that the repeat does not use, the version and the partial flag.
const std::vector<Reading>& Readings() {
  // Built on the first call and kept to the end of the program, so the returned reference stays
  // valid and does not depend on the order of static initialisation. Some rows expect two findings
  // from one value: an enabled element whose 0 follows a comment is reported for the unread text
  // and again for the effect, a schedule that is enabled. The version row turns on comparison as
  // text: 10.0.0 sorts before 4.3.2 because "1" comes before "4", although 10 is the larger
  // number.
  static const std::vector<Reading> rows = {
      {"enabled after a comment",
       "",
       Schedule("<enabled><!--off-->0</enabled><repeat>0</repeat><time>07:05</time>"),
       {"full/enabled: the text \"0\" comes after a comment: the import reads a text only when it comes "
        "first",
        "full/enabled: no text: the import enables the schedule (1)"}},
      {"time with a text after a comment",
       "",
       Schedule("<repeat>0</repeat><time>07:05<?pi?>x</time>"),
       {"full/time: the text \"x\" after a processing instruction is not read: the import takes only the "
        "first "
        "text \"07:05\""}},
      {"days of a daily schedule",
       "",
       Schedule("<repeat>0</repeat><time>07:05</time><days>1,3</days>"),
       {"full/days: not used: a daily schedule (repeat 0) runs every day"}},
      {"day of the month of a weekly schedule",
       "",
       Schedule("<repeat>1</repeat><days>2</days><time>07:05</time><day_of_month>3</day_of_month>"),
       {"full/day_of_month: not used: a weekly schedule (repeat 1) runs on its days"}},
      {"days of a monthly schedule",
       "",
       Schedule("<repeat>2</repeat><days>2</days><day_of_month>3</day_of_month><time>07:05</time>"),
       {"full/days: not used: a monthly schedule (repeat 2) runs on its day_of_month"}},
      {"day of the month capped",
       "",
       Schedule("<repeat>2</repeat><day_of_month>45</day_of_month><time>07:05</time>"),
       {"full/day_of_month: 45 is not a day of the month 1 to 31: read as 31"}},
      {"partial flag that is no number",
       "<partial_configuration>yes</partial_configuration>\n",
       "",
       {"partial_configuration: \"yes\" is not a number: read as 0",
        "partial_configuration: not 0 as written: read as 0, so the import takes the file for a whole "
        "configuration and removes the local exclusion lists (exc_list, exc_list2)"}},
      {"partial flag after a comment",
       "<partial_configuration><!--x-->1</partial_configuration>\n",
       "",
       {"partial_configuration: the text \"1\" comes after a comment",
        "partial_configuration: no text: read as 0, so the import takes the file for a whole configuration"}},
      {"version compared as text",
       "<sentrova_version>10.0.0</sentrova_version>\n",
       "",
       {"sentrova_version: version 10.0.0 sorts before 4.3.2 as text, so the import takes the file for older "
        "than 4.3.2"}},
      {"version without text",
       "<sentrova_version/>\n",
       "",
       {"sentrova_version: no version text: the import keeps the version of the file it imported before"}},
      {"second antivirus section",
       "",
       "</antivirus>\n<antivirus>\n<enabled>1</enabled>\n",
       {"read.xml:4: antivirus: repeated element: the import reads only the first <antivirus>, and nothing "
        "of "
        "this one"}},
      {"number that only tells on or off",
       "",
       "<skyvane_analytics>5</skyvane_analytics>\n",
       {"skyvane_analytics: 5 is neither 0 nor 1: taken as 1 (analytics on)"}},
      {"text beside a comment",
       "",
       "<on_demand_scanning><automatic_virus_submission><username>relay<!--x--></username>"
       "</automatic_virus_submission></on_demand_scanning>\n",
       {"automatic_virus_submission/username: no single text (a comment or another node beside it): read as "
        "the "
        "empty text"}},
      {"exclusion path beside a comment",
       "",
       "<on_demand_scanning><exclusions><file>C:\\a.txt<!--x--></file></exclusions></on_demand_scanning>\n",
       {"exclusions/file: no single text (a comment or another node beside it): read as the empty text"}},
      {"extended database of an old file",
       "<sentrova_version>4.3.1</sentrova_version>\n",
       "<on_demand_scanning><use_extreme_db>0</use_extreme_db></on_demand_scanning>\n",
       {"on_demand_scanning/use_extreme_db: not taken: a file of a version before 5.0.7 (here \"4.3.1\") "
        "always "
        "imports the extended database as used (1)"}},
      {"mail-server integration without its action",
       "",
       "<server><exchange><integrate>1</integrate></exchange></server>\n",
       {"server/exchange/integrate: not applied: integrate and action are imported only together, and "
        "<action> is "
        "missing"}},
      {"conflict policy beside a comment",
       "",
       "<real_time_protection><enabled>1</enabled>"
       "<conflicting_rtp_action>enable<!--x--></conflicting_rtp_action></real_time_protection>\n",
       {"real_time_protection/conflicting_rtp_action: no single text (a comment or another node beside it): "
        "read as disable"}},
      {"conflict policy that nothing uses",
       "",
       "<scheduled_scans><ignore_3rd_party_av_conflicts>1</ignore_3rd_party_av_conflicts></scheduled_scans>"
       "<real_time_protection><conflicting_rtp_action>always_enable</conflicting_rtp_action>"
       "</real_time_protection>\n",
       {"real_time_protection/conflicting_rtp_action: not used: the import checks for other vendors' "
        "antivirus with this policy only where <enabled> here is 1"}},
      {"conflict policy beside real-time scanning off",
       "",
       "<scheduled_scans><ignore_3rd_party_av_conflicts>1</ignore_3rd_party_av_conflicts></scheduled_scans>"
       "<real_time_protection><enabled>0</enabled>"
       "<conflicting_rtp_action>always_enable</conflicting_rtp_action></real_time_protection>\n",
       {"real_time_protection/conflicting_rtp_action: not used: ",
        "with <enabled> 0 it stores the policy disable"}},
      {"version text right after a character data section",
       "<sentrova_version><![CDATA[5.4.0]]>x</sentrova_version>\n",
       "",
       {"sentrova_version: the text \"x\" after the first text is not read: the import takes only the first "
        "text \"5.4.0\""}},
      {"version that is not dotted decimal",
       "<sentrova_version>v5.4.0</sentrova_version>\n",
       "",
       {"sentrova_version: \"v5.4.0\" is not a dotted decimal version: the import compares it as text"}},
  };
  return rows;
}

// Adds no state of its own. It only gives the parameterised test its row type, which makes
// GetParam return a Reading.
class CheckReadingTest : public ::testing::TestWithParam<Reading> {};

TEST_P(CheckReadingTest, ReportsWhatTheImportDoesNotTakeAsWritten) {
  const std::string report = Findings(GetParam().head, GetParam().body);
  // Each expected part is looked for by itself, so neither the order nor further findings in the
  // report matter. EXPECT lets the loop go on, so a row with two missing findings shows both.
  for (const std::string& finding : GetParam().findings) EXPECT_THAT(report, ::testing::HasSubstr(finding));
}

// GoogleTest accepts only letters, digits and underscores in a test name and wants each to be
// unique, so the label is reduced: "enabled after a comment" becomes "enabledafteracomment".
INSTANTIATE_TEST_SUITE_P(Values, CheckReadingTest, ::testing::ValuesIn(Readings()),
                         [](const ::testing::TestParamInfo<Reading>& param_info) {
                           std::string name;
                           for (const char c : std::string(param_info.param.what)) {
                             // The cast is needed because isalnum is undefined for negative values
                             // other than EOF, and char may be signed.
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// The rows above only ask that certain findings are present, so this test guards the other side
// with an exact match on an empty report. A weekly repeat with days uses what it sets, unlike the
// rows where a setting does not fit its repeat. A partial flag written as 0 gives no finding
// although the file is then taken as whole: what is reported in the other rows is a text that
// turns into 0 without saying so.
TEST(CheckReadingTest, AFileWrittenAsTheImportReadsItIsClean) {
  EXPECT_EQ(
      Findings(
          "<sentrova_version>5.4.0</sentrova_version>\n<partial_configuration>0</partial_configuration>\n",
          Schedule("<enabled>1</enabled><repeat>1</repeat><days>1,3</days><time>07:05</time>"
                   "<removable_media>1</removable_media><network_drives>0</network_drives>"
                   "<priority>2</priority>")),
      "");
}

}  // namespace as_the_import_reads

}  // namespace
