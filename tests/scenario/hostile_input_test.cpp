// Configuration files made to hurt: nesting a million levels deep, invalid
// UTF-8 and lone surrogates, entity tricks in a doctype, a hundred thousand
// exclusions, ten thousand scheduler entries, names and values of megabytes,
// and a file of many megabytes. Each call ends normally, in bounded memory,
// with what the file asks for as far as it can be applied.
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <sys/resource.h>

#include "reliability_support.h"
#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

constexpr char16_t kSubmitKey[] = u"software\\Vellmar\\Sentrova\\KX_SUBMIT";

// A file of the client with the given content in "antivirus" and foreign
// content beside it.
std::string ConfigurationWith(const std::string& antivirus, const std::string& foreign = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sentrova_configuration>\n"
         "<sentrova_version>5.4.0</sentrova_version>\n<partial_configuration>1</partial_configuration>\n" +
         foreign + "<antivirus>" + antivirus + "</antivirus>\n</sentrova_configuration>\n";
}

std::string SubmissionServer(const std::string& text) {
  return "<on_demand_scanning><automatic_virus_submission><smtp_server>" + text +
         "</smtp_server></automatic_virus_submission></on_demand_scanning>";
}

std::string Nested(const std::string& name, std::size_t depth, const std::string& inside = "") {
  std::string text;
  text.reserve(depth * (2 * name.size() + 5) + inside.size());
  for (std::size_t i = 0; i < depth; ++i) text += "<" + name + ">";
  text += inside;
  for (std::size_t i = 0; i < depth; ++i) text += "</" + name + ">";
  return text;
}

class HostileInputTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ApplyReg(ReadBytes(fs::path(TVX_SAMPLES_DIR) / "machine.reg"));
  }
  std::optional<std::u16string> Server() { return String(kSubmitKey, u"smtp_server"); }
};

TEST_F(HostileInputTest, AMillionLevelsOfNestingNeitherCrashNorGetLost) {
  const std::string deep = Nested("x", 1000000, "1");
  // Inside a section, in place of a value, and beside the section (content of
  // other modules, which export must keep as it is).
  const fs::path inside = WriteFile(
      "inside.xml", ConfigurationWith("<enabled>" + deep + "</enabled>" + SubmissionServer("deep.example")));
  EXPECT_EQ(Import(inside), 0);
  EXPECT_EQ(Server(), u"deep.example");
  const fs::path beside =
      WriteFile("beside.xml", ConfigurationWith("", "<firewall>" + deep + "</firewall>\n"));
  EXPECT_EQ(Import(beside), 0);
  Export(beside);
  const std::string saved = ReadFile(beside);
  EXPECT_NE(saved.find(deep), std::string::npos) << "the foreign content did not survive the export";
  EXPECT_NE(saved.find("<antivirus>"), std::string::npos);
}

TEST_F(HostileInputTest, InvalidTextBecomesReplacementCharacters) {
  const struct {
    const char* what;
    std::string file_text;
    std::u16string stored;
  } cases[] = {
      {"invalid UTF-8",
       "a\xFF"
       "b\xC3(c",
       u"a\uFFFDb\uFFFD(c"},
      {"a lone high surrogate as a reference", "a&#xD800;b", u"a\uFFFDb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = WriteFile("text.xml", ConfigurationWith(SubmissionServer(c.file_text)));
    Import(file);
    const std::optional<std::u16string> stored = Server();
    ASSERT_TRUE(stored.has_value());
    // Whatever came in is stored as valid text; no byte of the file slips
    // through unconverted.
    for (char16_t unit : *stored) EXPECT_FALSE(unit >= 0xD800 && unit <= 0xDFFF) << int(unit);
    EXPECT_EQ(*stored, c.stored);
  }
  // A surrogate encoded in UTF-8 is invalid UTF-8: replaced, however many
  // replacement characters it becomes.
  Import(WriteFile("text.xml", ConfigurationWith(SubmissionServer("a\xED\xA0\x80"
                                                                  "b"))));
  const std::u16string replaced = Server().value_or(u"");
  EXPECT_EQ(replaced.find_first_not_of(u"\uFFFD", 1), replaced.size() - 1) << U8(replaced);
  EXPECT_EQ(replaced.front(), u'a');
  EXPECT_EQ(replaced.back(), u'b');

  // A UTF-16 file with a lone surrogate.
  std::u16string wide =
      u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><sentrova_configuration>"
      u"<antivirus><on_demand_scanning><automatic_virus_submission><smtp_server>a";
  wide += static_cast<char16_t>(0xDC00);
  wide +=
      u"b</smtp_server></automatic_virus_submission></on_demand_scanning></antivirus>"
      u"</sentrova_configuration>";
  const fs::path utf16 =
      WriteFile("utf16.xml", std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2));
  EXPECT_EQ(Import(utf16), 0);
  const std::u16string from_utf16 = Server().value_or(u"");
  EXPECT_FALSE(from_utf16.empty());
  for (char16_t unit : from_utf16) EXPECT_FALSE(unit >= 0xD800 && unit <= 0xDFFF);
}

TEST_F(HostileInputTest, EntitiesOfADoctypeAreNeitherExpandedNorFetched) {
  std::string laughs = "<!DOCTYPE sentrova_configuration [\n<!ENTITY lol0 \"lol\">\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">\n";
  }
  laughs += "<!ENTITY secret SYSTEM \"file:///etc/passwd\">\n]>\n";
  std::string file_text = ConfigurationWith(SubmissionServer("&lol9;&secret;"));
  file_text.insert(file_text.find("<sentrova_configuration>"), laughs);
  const fs::path file = WriteFile("entities.xml", file_text);
  EXPECT_EQ(Import(file), 0);
  EXPECT_EQ(Server(), u"&lol9;&secret;");
  Export(file);
  EXPECT_NE(ReadFile(file).find("<!ENTITY lol9"), std::string::npos) << "the doctype is kept";
  EXPECT_LT(fs::file_size(file), 64u * 1024) << "nothing was expanded";
}

TEST_F(HostileInputTest, AHundredThousandExclusionsAreAllApplied) {
  std::string exclusions = "<real_time_protection><exclusions>";
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i) exclusions += "<file>C:\\Data\\f" + std::to_string(i) + ".bin</file>";
  exclusions += "</exclusions></real_time_protection>";
  const fs::path file = WriteFile("exclusions.xml", ConfigurationWith(exclusions));
  EXPECT_EQ(Import(file), 0);
  // The real-time scanner's excluded paths, as the client reads them.
  kx_char* list = nullptr;
  std::uint32_t flag = 0;
  ASSERT_EQ(cfg_get_av_scan_list(1, 2, 0, &list, &flag) & 1, 1);
  std::size_t entries = 0;
  for (const kx_char* at = list; at != nullptr && *at != 0;
       at += std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(at)) + 1) {
    ++entries;
  }
  std::free(list);
  EXPECT_EQ(entries, static_cast<std::size_t>(kCount));
}

// How many scheduler entries; scripts/stress asks for 2000. The export writes
// each entry as a schedule, and the import loads the whole scheduler list
// afresh for every schedule it writes, so n entries cost n * n entry reads
// (about three minutes for 2000): the CI run keeps to a hundred.
int SchedulerEntryCount() { return static_cast<int>(CountFromEnvironment("TREVAUX_SCHEDULER_ENTRIES", 100)); }

TEST_F(HostileInputTest, ThousandsOfSchedulerEntriesAreWalkedWithoutHarm) {
  std::string reg;
  for (int i = 1; i <= SchedulerEntryCount(); ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%06d", i);
    reg +=
        std::string("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\") + name +
        "]\n\"enabled\"=dword:00000001\n\"apptype\"=dword:00000001\n\"type\"=dword:00000003\n"
        "\"recursive_type\"=dword:00000007\n\"day_of_week\"=dword:00000002\n\"start_hour\"=dword:00000012\n"
        "\"cmd\"=\"av_task.exe\"\n\"param\"=\"-o 18 -x -z -d C:\\\\d" +
        std::to_string(i) + "\"\n";
  }
  ApplyReg(reg);
  const fs::path file = WriteFile("schedules.xml", ReadFile(fs::path(TVX_SAMPLES_DIR) / "configuration.xml"));
  Export(file);
  EXPECT_NE(ReadFile(file).find("<scheduled_scans>"), std::string::npos);
  EXPECT_EQ(Import(file), 0);
  Export(file);
  EXPECT_NE(ReadFile(file).find("<scheduled_scans>"), std::string::npos);
}

TEST_F(HostileInputTest, NamesAndValuesOfMegabytesPassThrough) {
  const std::string long_name(1 << 20, 'n');
  const std::string long_value(4 << 20, 'v');
  const fs::path file = WriteFile(
      "long.xml", ConfigurationWith("<" + long_name + ">1</" + long_name + ">" + SubmissionServer(long_value),
                                    "<" + long_name + ">" + long_value + "</" + long_name + ">\n"));
  EXPECT_EQ(Import(file), 0);
  const std::optional<std::u16string> stored = Server();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), long_value.size());
  Export(file);
  const std::string saved = ReadFile(file);
  EXPECT_NE(saved.find("<" + long_name + ">" + long_value + "</" + long_name + ">"), std::string::npos);
  EXPECT_NE(saved.find("<smtp_server>" + long_value + "</smtp_server>"), std::string::npos);
}

// The size of the large file in megabytes; scripts/stress asks for 100.
std::size_t LargeFileMegabytes() {
  return static_cast<std::size_t>(CountFromEnvironment("TREVAUX_LARGE_FILE_MB", 10));
}

TEST_F(HostileInputTest, ALargeFileIsExportedInMemoryOfASmallMultipleOfItsSize) {
  // Foreign content of many elements with text, as a large client file has.
  const std::size_t target = LargeFileMegabytes() << 20;
  std::string foreign = "<inventory>\n";
  foreign.reserve(target + 4096);
  const std::string text(100, 't');
  for (std::size_t i = 0; foreign.size() < target; ++i) {
    foreign += "<item id=\"" + std::to_string(i) + "\"><name>" + text + "</name></item>\n";
  }
  foreign += "</inventory>\n";
  const fs::path file = WriteFile("large.xml", ConfigurationWith("", foreign));
  const std::size_t size = fs::file_size(file);
  // In a process of its own, so that its peak memory is its own.
  const RunResult exported = RunProgram(
      TVX_AVCONFIG_PATH,
      {"--store", (dir_ / "machine.db").string(), "--log-dir", dir_.string(), "export", file.string()}, {},
      dir_);
  ASSERT_EQ(exported.status, 0) << exported.err;
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const double peak_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
  const std::string saved = ReadFile(file);
  EXPECT_NE(saved.find(foreign), std::string::npos);
  std::printf("file %zu MB, peak memory of the export %.0f MB (%.1f times the file)\n", size >> 20,
              peak_bytes / 1048576.0, peak_bytes / static_cast<double>(size));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak_bytes, 12.0 * static_cast<double>(size) + 64.0 * 1048576.0);
#endif
}

}  // namespace
}  // namespace tvx::test
