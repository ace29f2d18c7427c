// Every file that export, import and check cannot use is named with the
// reason, in words: on standard error (or in the check's report) and, beside
// the module's own line, in the module's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scenario/avconfig_runner.h"
#include "support/unreadable_file.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tvx::test::AvconfigFolder;
using tvx::test::AvconfigRun;

// "日本": no Western code page holds it.
const std::string kOutsideCodePage = "\xe6\x97\xa5\xe6\x9c\xac.xml";

// The bytes pass through a u8string because std::filesystem::path reads that type as UTF-8 on
// every platform. A Windows path built from a plain std::string would read them in the ANSI code
// page and name another file than the command line does.
std::filesystem::path Utf8Path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// One way for a file to be unusable, with the message expected for it. Rows are filled in by
// position, so a row that sets windows_only has to spell out line and name first, as the last one
// does with 0 and kOutsideCodePage.
struct BadFile {
  // Also the source of the test's name, so two rows must still differ once everything but letters
  // and digits is dropped. The test compares it with "missing", so renaming that row changes what
  // is expected of it.
  const char* what;
  // Makes the file at path; what it returns keeps it so while it lives.
  std::function<std::shared_ptr<void>(const std::filesystem::path& path)> make;
  // Matched as a part of the output, so it may stop early: "the file cannot be read: " ends where
  // the system's own words begin.
  std::string reason;  // in every command's message
  int line = 0;        // where check places it; 0 for the file as a whole
  // UTF-8 and relative to the test's folder; the same text serves as the command's argument and,
  // through Utf8Path, as the place where make puts the file.
  std::string name = "config.xml";
  // For a name that only a narrow code page cannot hold; the row is skipped where the services are
  // emulated.
  bool windows_only = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadFile;
// without it a failure would print the row as raw bytes.
void PrintTo(const BadFile& row, std::ostream* out) { *out << row.what; }

// Returns a null pointer only to fit the type of make: an ordinary file needs nothing kept alive
// to stay as it is.
std::shared_ptr<void> WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before a command opens it. Binary mode keeps CR LF and NUL bytes as given.
  std::ofstream(path, std::ios::binary) << bytes;
  return nullptr;
}

// The UTF-16 row gives its length, 8, because its text contains NUL characters: without the length
// the string would end after "<". The static table lives until the process ends, so the returned
// reference stays valid.
const std::vector<BadFile>& BadFiles() {
  static const std::vector<BadFile> rows = {
      {"missing", [](const auto&) { return nullptr; }, "the file does not exist"},
      {"folder",
       [](const auto& path) {
         // The folder takes the very name of the configuration file, so the path exists but cannot
         // be read as a file.
         std::filesystem::create_directory(path);
         return nullptr;
       },
       "it is a folder, not a file"},
      {"unreadable", [](const auto& path) { return std::make_shared<tvx::test::UnreadableFile>(path); },
       "the file cannot be read: "},
      {"empty", [](const auto& path) { return WriteBytes(path, ""); }, "the file is empty"},
      {"not XML", [](const auto& path) { return WriteBytes(path, "antivirus enabled=1\n"); },
       "not a configuration file: it holds no XML (no markup at all)"},
      {"registry file",
       [](const auto& path) {
         return WriteBytes(path,
                           "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\software]\r\n");
       },
       "not a configuration file: it is a .reg file of the registry editor"},
      {"not well-formed",
       [](const auto& path) {
         return WriteBytes(path, "<sentrova_configuration>\n  <antivirus>\n</sentrova_configuration>\n");
       },
       "not well-formed XML at line 3, column 3: Start-end tags mismatch", 3},
      {"UTF-16 without a byte-order mark",
       [](const auto& path) { return WriteBytes(path, std::string("<\0a\0/\0>\0", 8)); },
       "UTF-16 text without a byte-order mark"},
      {"name outside the code page",
       [](const auto& path) { return WriteBytes(path, "<sentrova_configuration/>"); },
       "the file's name has a character that the system's code page cannot hold", 0, kOutsideCodePage, true},
  };
  return rows;
}

// Holds no state: each test makes its own AvconfigFolder, so no row sees the files or the registry
// of another.
class BadFileTest : public ::testing::TestWithParam<BadFile> {};

// Export, import and check run in turn on the same file, so the later two meet the same fault only
// as long as the failed export leaves the file alone.
TEST_P(BadFileTest, EveryCommandNamesTheFileAndTheReason) {
  const BadFile& row = GetParam();
  if (row.windows_only && tvx::test::ServicesAreEmulated()) GTEST_SKIP() << "every name fits UTF-8";
  AvconfigFolder folder;
  // Must live to the end of the test: for the unreadable row, this object is what keeps the file
  // unreadable. Dropping the result would let go of it before the first command runs.
  const std::shared_ptr<void> kept = row.make(folder.dir() / Utf8Path(row.name));
  // For the missing row this is "Cannot load config file (config.xml): the file does not exist".
  // Export, import and the log all have to carry this same text.
  const std::string place = "Cannot load config file (" + row.name + "): " + row.reason;

  const AvconfigRun exported = folder.Run({"--log-dir", "logs", "export", row.name});
  EXPECT_EQ(exported.status, 1);
  EXPECT_THAT(exported.err, HasSubstr("export failed: Cannot load file\n"));
  EXPECT_THAT(exported.err, HasSubstr("export failed: " + place));
  EXPECT_THAT(exported.err, HasSubstr("; the file was left as it is\n"));
  // The system's reason is in its words, not a bare number.
  EXPECT_THAT(exported.err, Not(HasSubstr("read: Windows error")));
  // Made a std::string so that the texts are compared; two char pointers would compare addresses.
  const bool missing = std::string(row.what) == "missing";
  // Compares two truths, so it checks both ways: the hint to use --create must be there for the
  // missing file and must be absent for every other row.
  EXPECT_EQ(exported.err.find("--create " + row.name) != std::string::npos, missing) << exported.err;
  // Says something for the missing row alone: an export without --create must not bring the file
  // into being. In the other rows the first operand is false and the check passes.
  EXPECT_FALSE(missing && std::filesystem::exists(folder.dir() / row.name));

  const AvconfigRun imported = folder.Run({"--log-dir", "logs", "import", row.name});
  EXPECT_EQ(imported.status, 1);
  EXPECT_THAT(imported.err, HasSubstr("import failed: Failed to parse config file (" + row.name + ")\n"));
  EXPECT_THAT(imported.err, HasSubstr("import failed: " + place));
  EXPECT_THAT(imported.err, HasSubstr("; nothing was applied\n"));

  // Read after both commands, which name the same log folder, so one log has to hold the messages
  // of the export and of the import.
  const std::string log = AvconfigFolder::Read(folder.dir() / "logs" / "KX_CONFIGD.log");
  EXPECT_THAT(log, HasSubstr(" DEBUG Cannot load file\n"));
  EXPECT_THAT(log, HasSubstr(" DEBUG Failed to parse config file (" + row.name + ")\n"));
  EXPECT_THAT(log, HasSubstr(" DEBUG " + place));

  const AvconfigRun checked = folder.Run({"check", row.name});
  EXPECT_EQ(checked.status, 1);
  const std::string where = row.line > 0 ? std::to_string(row.line) + ": " : " ";
  EXPECT_THAT(checked.out, HasSubstr(row.name + ":" + where + row.reason)) << checked.err;
  EXPECT_THAT(checked.out, HasSubstr(": an import fails\n"));
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, ::testing::ValuesIn(BadFiles()),
                         [](const ::testing::TestParamInfo<BadFile>& param_info) {
                           // GoogleTest takes only letters, digits and underscores in a
                           // parameter's name, so "not well-formed" becomes "notwellformed".
                           std::string name;
                           for (const char c : std::string(param_info.param.what)) {
                             // The cast is needed because isalnum is undefined for a negative
                             // char.
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

// A file of another program loads, so no command fails on it; each says what
// it is, and what became of it.
TEST(AvconfigMessagesTest, AFileWithAnotherRootIsNamedForWhatItIs) {
  AvconfigFolder folder;
  // Fills the registry, so that the export at the end has settings to write.
  ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
  folder.Write("other.xml", "<project>\n    <name>x</name>\n</project>\n");
  const std::string root = "its root element is <project>, not <sentrova_configuration>";

  // The check is stricter than the import: it ends with status 1 for a file that the import
  // accepts with a warning and status 0.
  const AvconfigRun checked = folder.Run({"check", "other.xml"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_THAT(checked.out, HasSubstr("the root element is <project>, not <sentrova_configuration>: not a "
                                     "configuration file of the client, and an import reads nothing of it"));
  const AvconfigRun imported = folder.Run({"import", "other.xml"});
  EXPECT_EQ(imported.status, 0);
  EXPECT_THAT(imported.err, HasSubstr("warning: Config file (other.xml): " + root +
                                      "; no antivirus setting was applied\n"));
  // Comes last because it changes the file: it writes an <antivirus> element into it, while the
  // check and the import have to see the file as it was written.
  const AvconfigRun exported = folder.Run({"export", "other.xml"});
  EXPECT_EQ(exported.status, 0);
  EXPECT_THAT(exported.err, HasSubstr("warning: Config file (other.xml): " + root));
  EXPECT_THAT(AvconfigFolder::Read(folder.dir() / "other.xml"), HasSubstr("<antivirus>"));
}

TEST(AvconfigMessagesTest, ExportCreateStartsAFileAndLeavesAnExistingOneAsItIs) {
  AvconfigFolder folder;
  ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
  const AvconfigRun created = folder.Run({"export", "--create", "new.xml"});
  ASSERT_EQ(created.status, 0) << created.err;
  // The start and the end are compared letter for letter, which pins the declaration, the indent
  // of four spaces and the final line end of a file made from nothing.
  const std::string made = AvconfigFolder::Read(folder.dir() / "new.xml");
  EXPECT_THAT(made,
              ::testing::StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sentrova_configuration>\n"
                                    "    <antivirus>\n"));
  EXPECT_THAT(made, ::testing::EndsWith("    </antivirus>\n</sentrova_configuration>\n"));

  folder.Write("kept.xml",
               "<sentrova_configuration>\n    <other_module>1</other_module>\n</sentrova_configuration>\n");
  // Here the file exists already, so --create has nothing to make. The old element has to survive,
  // and <system> shows that the export did write into the file and did not just leave it.
  ASSERT_EQ(folder.Run({"export-install", "--create", "kept.xml"}).status, 0);
  const std::string kept = AvconfigFolder::Read(folder.dir() / "kept.xml");
  EXPECT_THAT(kept, HasSubstr("<other_module>1</other_module>"));
  EXPECT_THAT(kept, HasSubstr("<system>"));
}

// An export that fails leaves no file that --create made for it; the hint
// to use --create is not given to one who did.
TEST(AvconfigMessagesTest, ExportCreateLeavesNoFileWhenTheExportFails) {
  // Two such folders and "/new.xml" make 150 + 1 + 150 + 8 = 309 bytes, over the limit of 260 even
  // before the test's own folder is counted, while each single name stays below the 255 that file
  // systems commonly allow.
  const std::string long_folder(150, 'd');
  const struct {
    const char* what;
    std::string name;
    std::string reason;
    bool windows_only;
  } cases[] = {
      {"a name over 260 bytes", long_folder + "/" + long_folder + "/new.xml",
       "the file's name is longer than 260 bytes in the system's code page", false},
      {"a name outside the code page", kOutsideCodePage,
       "the file's name has a character that the system's code page cannot hold", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Goes on with the next case; GTEST_SKIP would leave the whole test.
    if (c.windows_only && tvx::test::ServicesAreEmulated()) continue;
    AvconfigFolder folder;
    ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
    // The parent folders have to exist, or the long name would fail for want of a folder and not
    // for its length.
    std::filesystem::create_directories(folder.dir() / long_folder / long_folder);
    // Both commands use one folder, so the second starts without the file only if the first
    // removed what it had made.
    for (const char* command : {"export", "export-install"}) {
      const AvconfigRun exported = folder.Run({command, "--create", c.name});
      EXPECT_EQ(exported.status, 1);
      EXPECT_THAT(exported.err, HasSubstr(c.reason));
      EXPECT_THAT(exported.err, HasSubstr("removed " + c.name + " again, which --create had made"));
      // A piece of the hint's own wording. The caller has given --create already, so the advice
      // would be of no use.
      EXPECT_THAT(exported.err, Not(HasSubstr("' first makes one")));
      EXPECT_FALSE(std::filesystem::exists(folder.dir() / Utf8Path(c.name))) << command;
    }
  }
}

// A file's name that is not UTF-8 has no text to hand to the module; it is
// refused, never taken for the name with U+FFFD in its place.
TEST(AvconfigMessagesTest, AFileNameThatIsNotUtf8IsRefusedNotTakenForAnother) {
  // The test needs an argument that is raw bytes, which a UTF-16 command line cannot carry.
  if (!tvx::test::MachineIsStore()) GTEST_SKIP() << "a Windows command line is UTF-16 text";
  AvconfigFolder folder;
  ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
  const std::string sample = AvconfigFolder::Read(AvconfigFolder::Sample("configuration.xml"));
  // A decoy with a usable configuration under the name that a lossy conversion would produce. A
  // command that replaced the bad byte would find this file and succeed, and the status below
  // would show it.
  const std::filesystem::path replaced = folder.Write("\xef\xbf\xbd.xml", sample);  // U+FFFD
  // In UTF-8 the byte E9 opens a sequence of three bytes, and the full stop after it cannot
  // continue one, so the name is not valid text.
  const std::string name = "\xe9.xml";                                              // "é" in Latin-1
  const std::string reason = "the file's name is not UTF-8 text";
  const std::vector<std::vector<std::string>> commands = {
      {"export", name}, {"export", "--create", name},  {"export-install", name},
      {"import", name}, {"import", "--dry-run", name}, {"op", "gwb_import", name}};
  for (const std::vector<std::string>& command : commands) {
    const AvconfigRun run = folder.Run(command);
    EXPECT_EQ(run.status, 1) << command[0] << " " << command[1];
    // The message opens with the first word of the command, so the last row expects "op of", not
    // "gwb_import of"; options such as --create are not part of it.
    EXPECT_THAT(run.err, HasSubstr(command[0] + " of " + name + " failed: " + reason));
  }
  // The exports would have rewritten the decoy had they taken it for the named file, so its bytes
  // must be unchanged. The next check shows that --create made nothing under the bad name either.
  EXPECT_EQ(AvconfigFolder::Read(replaced), sample);
  EXPECT_FALSE(std::filesystem::exists(folder.dir() / name));
  const AvconfigRun checked = folder.Run({"check", name});
  EXPECT_EQ(checked.status, 1);
  EXPECT_THAT(checked.out, HasSubstr(name + ": " + reason));
}

// A log folder that takes no file is named before the call: the module
// itself logs nothing and says nothing then. Where one does, the log file
// that the try makes is the module's own, for the owner alone.
TEST(AvconfigMessagesTest, ALogFolderThatCannotBeWrittenIsWarnedOf) {
  AvconfigFolder folder;
  // An ordinary file in the folder's place: no log file can be created below it.
  folder.Write("not-a-folder", "a file\n");
  folder.Write("config.xml", "<sentrova_configuration/>\n");
  const AvconfigRun run = folder.Run({"--log-dir", "not-a-folder", "export", "config.xml"});
  // The log is not essential: the export itself still succeeds, and only the warning tells of the
  // loss.
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, HasSubstr("warning: the log folder not-a-folder cannot be written ("));
  // The counterpart: a log folder that is merely missing is made, and standard error stays empty.
  EXPECT_EQ(folder.Run({"--log-dir", "logs", "export", "config.xml"}).err, "");
  if (tvx::test::MachineIsStore()) {  // POSIX modes
    // Compared for equality, so one permission bit for the group or for others fails the test.
    EXPECT_EQ(std::filesystem::status(folder.dir() / "logs" / "KX_CONFIGD.log").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

// avconfig's own files say why they cannot be read too.
TEST(AvconfigMessagesTest, ARegFileThatCannotBeReadSaysWhy) {
  AvconfigFolder folder;
  std::filesystem::create_directory(folder.dir() / "settings.reg");
  EXPECT_THAT(folder.Run({"reg", "import", "settings.reg"}).err,
              HasSubstr("cannot read settings.reg: it is a folder, not a file\n"));
  EXPECT_THAT(folder.Run({"reg", "import", "missing.reg"}).err,
              HasSubstr("cannot read missing.reg: no such file\n"));
  if (tvx::test::MachineIsStore()) {  // a link that leads to itself, which the system does not follow
    // A relative target is looked up from the link's own folder, so the link names itself. The
    // expected text comes from strerror, because its wording depends on the C library.
    std::filesystem::create_symlink("loop.reg", folder.dir() / "loop.reg");
    EXPECT_THAT(folder.Run({"reg", "import", "loop.reg"}).err,
                HasSubstr(std::string("cannot read loop.reg: ") + std::strerror(ELOOP) + "\n"));
  }
}

// A save that fails says which file and why, not only that it failed.
TEST(AvconfigMessagesTest, AFailedSaveGivesItsReason) {
  // The file stays readable, so loading succeeds and the export gets as far as the save, which is
  // the step under test.
  AvconfigFolder folder;
  ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
  const std::filesystem::path file = folder.Write("config.xml", "<sentrova_configuration/>\n");
  // Replaces all permissions with read for everyone, which on Windows sets the read-only
  // attribute.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
  const AvconfigRun exported = folder.Run({"export", "config.xml"});
  EXPECT_EQ(exported.status, 1);
  EXPECT_THAT(exported.err, HasSubstr("export failed: Failed to create config file (config.xml)\n"));
  EXPECT_THAT(exported.err, HasSubstr("export failed: Save failed: the file is read-only\n"));
  // Windows does not delete a read-only file, so the write permission is given back, added to the
  // others, for the folder to be cleared. The checks since it was taken away are EXPECT, not
  // ASSERT, so a failed one cannot skip this line.
  std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
}

namespace import_failures {

// Another vendor's antivirus product, registered with the security center.
constexpr char kCompetingProduct[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\other]\n"
    "\"instanceGuid\"=\"{11111111-2222-3333-4444-555555555555}\"\n"
    "\"displayName\"=\"Other AV\"\n"
    "\"pathToSignedProductExe\"=\"C:\\\\Other\\\\other.exe\"\n";

// One import that fails in a single section, with the lines that must explain it.
struct ImportFailure {
  const char* what;
  // Appended after the header of the KX_FMON key, so text here has to open with a key header of
  // its own; bare values would land in KX_FMON.
  std::string machine;             // .reg text applied to a machine of the client's keys
  std::string sections;            // below antivirus, beside a general setting every row applies
  // Each is matched as a part of the output. One that begins with "failed in" is the tail of the
  // closing line, whose head names the file.
  std::vector<std::string> lines;  // on standard error and in the log, each after "import failed: "
  // Set where the row registers a product by way of the emulated security center; a real one would
  // not know of it.
  bool needs_emulated_products = false;
};

// Has to be in this inner namespace, beside its type, for GoogleTest to find it.
void PrintTo(const ImportFailure& row, std::ostream* out) { *out << row.what; }

// A schedule's number is its place in the file, counted from 1: in the first row <quick> is 1 and
// passes with repeat 0, while <full> is 2 and fails with repeat 3. The conflict row differs in
// kind: its schedule is well formed, and the whole section is refused for the state of the
// machine.
const std::vector<ImportFailure>& ImportFailures() {
  static const std::vector<ImportFailure> rows = {
      {"schedule repeat outside 0 to 2",
       "",
       "<scheduled_scans><quick><repeat>0</repeat><time>07:05</time></quick>"
       "<full><repeat>3</repeat><time>18:00</time></full></scheduled_scans>",
       {"Import of scheduled_scans: schedule 2 (<full>) rejected: repeat \"3\" is not 0 (daily), 1 (weekly) "
        "or 2 "
        "(monthly); no scheduler entry was written for it, the other schedules are imported",
        "failed in scheduled_scans (said above); every other section was applied"}},
      {"schedule without a time",
       "",
       "<scheduled_scans><quick><repeat>0</repeat></quick></scheduled_scans>",
       {"Import of scheduled_scans: schedule 1 (<quick>) rejected: no time text"}},
      {"directory schedule without a directory",
       "",
       "<scheduled_scans><directory><repeat>0</repeat><time>07:05</time></directory></scheduled_scans>",
       {"Import of scheduled_scans: schedule 1 (<directory>) rejected: a directory scan without a directory "
        "text"}},
      {"missing key of the client",
       "",
       "<server><exchange><integrate>1</integrate><action>2</action></exchange></server>",
       {"Import of server: exchange (integrate 1, action 2) was not applied: the client's settings library "
        "refused it, as it does where the mail-server component is not installed",
        "failed in server (said above); every other section was applied"}},
      {"conflict policy",
       kCompetingProduct,
       "<scheduled_scans><quick><repeat>0</repeat><time>07:05</time></quick></scheduled_scans>"
       "<real_time_protection><conflicting_rtp_action>disable</conflicting_rtp_action></"
       "real_time_protection>",
       {"Import of scheduled_scans: nothing of it was applied: another vendor's antivirus product is "
        "installed "
        "and the conflict policy (real_time_protection/conflicting_rtp_action) is \"disable\"",
        "failed in scheduled_scans (said above)"},
       true},
  };
  return rows;
}

class ImportFailureTest : public ::testing::TestWithParam<ImportFailure> {};

TEST_P(ImportFailureTest, SaysWhichSectionFailedAndWhyAndThatTheRestWasApplied) {
  const ImportFailure& row = GetParam();
  if (row.needs_emulated_products && !tvx::test::SecurityCenterIsEmulated()) {
    GTEST_SKIP() << "the real security center answers here";
  }
  AvconfigFolder folder;
  // Creates two of the client's keys, both empty. The row for a missing key adds no other, so its
  // failure depends on the list staying this short.
  folder.ApplyReg(
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n" +
      row.machine);
  // The limit of 3 is a valid setting outside the failing section. It is looked for in the
  // registry at the end, as dword:00000003, to prove that one bad section does not stop the
  // others.
  folder.Write("f.xml",
               "<sentrova_configuration>\n<antivirus>\n<multi_process_limit>3</multi_process_limit>\n" +
                   row.sections + "\n</antivirus>\n</sentrova_configuration>\n");
  const AvconfigRun imported = folder.Run({"--log-dir", "logs", "import", "f.xml"});
  EXPECT_EQ(imported.status, 1);
  const std::string log = AvconfigFolder::Read(folder.dir() / "logs" / "KX_CONFIGD.log");
  for (const std::string& line : row.lines) {
    // Cuts a line at "failed in ", since the file's name stands between "import failed: " and
    // those words. "failed in server" leaves an empty text, so only the prefix is checked here; a
    // line without the words is kept whole, because substr takes npos as everything. The next
    // check covers the full line in both cases.
    EXPECT_THAT(imported.err, HasSubstr("import failed: " + line.substr(0, line.find("failed in ")))) << line;
    EXPECT_THAT(imported.err, HasSubstr(line));
    EXPECT_THAT(log, HasSubstr(line));
  }
  // Checks the head of the closing line, with the file's name, for every row, also for those that
  // list no "failed in" line.
  EXPECT_THAT(imported.err, HasSubstr("import failed: Import of config file (f.xml) failed in "));
  // The rest of the file was applied, as the line says.
  EXPECT_THAT(folder.RegText(), HasSubstr("\"multi_process_limit\"=dword:00000003"));
}

INSTANTIATE_TEST_SUITE_P(Imports, ImportFailureTest, ::testing::ValuesIn(ImportFailures()),
                         [](const ::testing::TestParamInfo<ImportFailure>& param_info) {
                           // Same rule as for the other table: "schedule repeat outside 0 to 2"
                           // becomes "schedulerepeatoutside0to2", and two rows must not end up
                           // with the same name.
                           std::string name;
                           for (const char c : std::string(param_info.param.what)) {
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

}  // namespace import_failures

}  // namespace
