// avconfig as a person or a script meets it: the built binary run as a child
// process with an environment of the test's own (its store, its home folder),
// checked by exit status, output, and what lands in files, log and store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "scenario/submission_configuration.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tvx::test::RunProcess;
using tvx::test::RunResult;
using tvx::test::SanitizerEnvironment;

// Reads in binary, so the bytes of UTF-16 files and their CR LF line ends arrive unchanged. A file
// that cannot be opened gives an empty string, not an error.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Binary mode keeps the line ends as given, and what the file held before is replaced. The folder
// must exist already, since a stream does not create it; the fixture's Write sees to that.
void WriteAll(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Puts a zero byte after each character, which is UTF-16LE for ASCII and for nothing else: "ab"
// becomes 61 00 62 00. The secret tests use it to look for a text in its wide form.
std::string Utf16Bytes(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

// UTF-16LE text of ASCII characters back to a narrow string (tests only use
// ASCII in .reg files).
std::string NarrowFromUtf16(const std::string& bytes) {
  std::string text;
  // Keeps the low byte of each pair. The bound i + 1 < size leaves out an odd last byte, so five
  // bytes give two characters and an empty string gives none.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i]);
  return text;
}

// Every export encrypts with a fresh salt, so encrypted values are compared by
// shape only.
std::string MaskEncrypted(const std::string& text) {
  // The digits must be upper case and there must be at least one: "EncX 0A1B" becomes "EncX
  // <encrypted>", while "EncX " with nothing after it stays and would still show as a difference.
  return std::regex_replace(text, std::regex("EncX [0-9A-F]+"), "EncX <encrypted>");
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text. With "\n" to "\r\n", "a\nb" is changed at 1 and
  // searched again from 3; going on from 2 would find the new "\n" and never end. For the same
  // reason from must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One value of each form the round trip has to keep: dword, a string with escaped quotes and a
// backslash, hex(7), hex(b), plain hex and hex(2), and a key without values. The batch tests look
// for auto_submit_heuristic and the Empty key by name, so these must stay.
constexpr const char* kMachineReg = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\software\Vellmar\Sentrova\KX_AV]
"enabled"=dword:00000001
"scanselection"=dword:00000003
"Label"="Office \"A\" \\ branch"
"scan_ext_list"=hex(7):45,00,58,00,45,00,00,00,44,00,4c,00,4c,00,00,00,00,00
"Huge"=hex(b):01,02,03,04,05,06,07,08
"Blob"=hex:de,ad,be,ef
"Where"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00

[HKEY_LOCAL_MACHINE\software\Vellmar\Sentrova\KX_AV\Empty]

[HKEY_LOCAL_MACHINE\software\Vellmar\Sentrova\KX_SUBMIT]
"auto_submit_heuristic"=dword:00000001
)";

using tvx::test::kEmptyConfiguration;
using tvx::test::kSubmissionXml;

// Gives each test a folder of its own. Every Run is a new process, so what one run leaves for the
// next is in files: the store, what lies beside it, and the files of the test.
class AvconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's in place, so the pattern has to be a writable
    // string, and dir_ is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "avconfig-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "home");
    // The store has a folder apart from the test's own files, because the log (by default) and the
    // machine key file are written beside it.
    fs::create_directories(dir_ / "state");
    store_ = dir_ / "state" / "machine.db";
  }

  void TearDown() override {
    // With an error code remove_all reports a failure there instead of throwing, so a folder that
    // cannot be removed does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs avconfig in the test's folder with the given standard input.
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                const std::vector<std::string>& extra_environment = {}) {
    // Written again on every run, so a run without input reads an empty file and not what the run
    // before it was given.
    const fs::path in_path = dir_ / ".stdin";
    WriteAll(in_path, input);

    // Built anew from store_ on each call: a test that changes store_ between two runs moves the
    // next run to another machine.
    std::vector<std::string> environment{"AVCONFIG_STORE=" + store_.string(),
                                         "HOME=" + (dir_ / "home").string(), "LC_ALL=C.UTF-8"};
    for (std::string& entry : SanitizerEnvironment()) environment.push_back(std::move(entry));
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    // The child starts in dir_, so a plain name among the arguments, such as "bad.reg", is the
    // file that Write put there.
    return RunProcess(TVX_AVCONFIG_PATH, args, environment, dir_, in_path);
  }

  // The name may contain folders, as in "with space/...": they are created first, because WriteAll
  // cannot do it.
  fs::path Write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    WriteAll(path, content);
    return path;
  }

  // The test's registry below key, as avconfig prints it.
  std::string Dump(const std::string& key = "HKEY_LOCAL_MACHINE") {
    // Reads the store through a further avconfig process, so what a test sees here was really
    // saved by the earlier run. The status is checked with EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    const RunResult dump = Run({"reg", "export", key});
    EXPECT_EQ(dump.status, 0) << dump.err;
    return dump.out;
  }

  fs::path dir_;
  // Handed to avconfig as AVCONFIG_STORE. The file need not exist before a run, and neither need
  // its folder.
  fs::path store_;
};

// ---- Usage -----------------------------------------------------------------

TEST_F(AvconfigTest, PassPhraseOnTheCommandLineIsRefusedWithoutEchoingIt) {
  const std::string secret = "Sw0rdf1sh-on-the-line";
  // Both ways to write an option's value are tried, as the next word and joined with "=", and two
  // commands, since the refusal must not depend on the command.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"export", "x.xml", "--pass-phrase", secret},
           {"export", "x.xml", "--pass-phrase=" + secret},
           {"decrypt", "--pass-phrase", secret, "EncX 00"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args.front()));
    const RunResult result = Run(args);
    EXPECT_EQ(result.status, 2);
    // The newline directly after the option's name matters: for the form with "=" it shows that
    // the message was cut before the value.
    EXPECT_THAT(result.err, HasSubstr("unknown option --pass-phrase\n"));
    EXPECT_THAT(result.err + result.out, Not(HasSubstr(secret)));
  }
  // The store file appears once a command opens it for writing, so its absence shows the arguments
  // were refused before any work on the machine began.
  EXPECT_FALSE(fs::exists(store_)) << "a refused command line touches nothing";
}

// ---- Store and .reg form ---------------------------------------------------

TEST_F(AvconfigTest, RegImportThatDoesNotParseNamesTheLineAndAppliesNothing) {
  Write("bad.reg",
        "Windows Registry Editor Version 5.00\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\software\\Probe]\n"
        "\"good\"=dword:00000001\n"
        "\"bad\"=dword:xyz\n");
  const RunResult result = Run({"reg", "import", "bad.reg"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("line 5: "));
  EXPECT_THAT(Dump(), Not(HasSubstr("Probe")));

  const RunResult missing = Run({"reg", "import", "no-such.reg"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("no-such.reg"));
}

TEST_F(AvconfigTest, RegExportGivesBackWhatRegImportApplied) {
  Write("machine.reg", kMachineReg);
  ASSERT_EQ(Run({"reg", "import", "machine.reg"}).status, 0);
  const std::string text = Dump("HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova");
  // The patterns that begin and end with "\n" match a whole line, so a value with more text before
  // or after it would not pass.
  EXPECT_THAT(text, HasSubstr("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n"));
  EXPECT_THAT(text, HasSubstr("\n\"enabled\"=dword:00000001\n"));
  EXPECT_THAT(text, HasSubstr("\n\"Label\"=\"Office \\\"A\\\" \\\\ branch\"\n"));
  EXPECT_THAT(text, HasSubstr("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV\\Empty]\n"));
  EXPECT_THAT(text, HasSubstr("\"auto_submit_heuristic\"=dword:00000001\n"));

  // The printed form, applied to a machine of its own, gives the same text:
  // every value came back with its type and bytes.
  Write("dump.reg", text);
  // Neither this file nor its folder "second" exists yet, so the import has to create both, and
  // nothing of the first machine can help the comparison.
  store_ = dir_ / "second" / "machine.db";
  ASSERT_EQ(Run({"reg", "import", "dump.reg"}).status, 0);
  EXPECT_TRUE(fs::exists(store_)) << "a missing store is created";
  EXPECT_EQ(Dump("HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova"), text);
}

TEST_F(AvconfigTest, RegExportToAFileWritesTheEditorsEncoding) {
  Write("machine.reg", kMachineReg);
  ASSERT_EQ(Run({"reg", "import", "machine.reg"}).status, 0);
  const std::string key = "HKEY_LOCAL_MACHINE\\software\\Vellmar";
  const std::string text = Dump(key);

  const RunResult written = Run({"reg", "export", key, "-o", "out.reg"});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  const std::string bytes = ReadAll(dir_ / "out.reg");
  // Stops the test here if the file is missing or too short; substr(2) below would throw on fewer
  // than two bytes.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
  EXPECT_EQ(bytes.size() % 2, 0u);
  // The byte order mark is dropped before narrowing. What remains must be the printed text with CR
  // LF line ends, so the two forms of the export differ in encoding and line ends alone.
  EXPECT_EQ(NarrowFromUtf16(bytes.substr(2)), ReplaceAll(text, "\n", "\r\n"));
}

TEST_F(AvconfigTest, StoreThatCannotBeOpenedIsAOneLineFailure) {
  // The file exists but holds no store, so avconfig can neither open it nor take it for a missing
  // one to be created. --store wins over the AVCONFIG_STORE that Run sets, as the name in the
  // message shows.
  Write("garbage.db", std::string(4096, 'x'));
  const RunResult result = Run({"--store", "garbage.db", "reg", "export"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("garbage.db"));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

// ---- Module commands -------------------------------------------------------

TEST_F(AvconfigTest, ExportToAMissingFileFailsWithTheModulesLogLine) {
  // Export works on a file that is already there, so a missing one is an error and must not be
  // created. The log folder is relative to the child's folder and does not exist before the run.
  const RunResult result = Run({"--log-dir", "logs", "export", "missing.xml"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("Cannot load file"));
  EXPECT_FALSE(fs::exists(dir_ / "missing.xml"));
  EXPECT_THAT(ReadAll(dir_ / "logs" / "KX_CONFIGD.log"), HasSubstr(" DEBUG Cannot load file\n"));

  // No --log-dir this time, so the log goes beside the store. --verbose adds the log line itself
  // to standard error, which the " DEBUG " in front of the message tells from the plain error.
  const RunResult verbose = Run({"--verbose", "export", "missing.xml"});
  EXPECT_EQ(verbose.status, 1);
  EXPECT_THAT(verbose.err, HasSubstr(" DEBUG Cannot load file\n"));
  EXPECT_THAT(ReadAll(store_.parent_path() / "KX_CONFIGD.log"), HasSubstr("Cannot load file"))
      << "the log goes to the store's folder by default";
}

TEST_F(AvconfigTest, ImportOfAFileThatDoesNotParseFails) {
  Write("broken.xml", "<sentrova_configuration><antivirus>");
  const RunResult result = Run({"import", "broken.xml"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("Failed to parse config file (broken.xml)"));
}

TEST_F(AvconfigTest, ExportAfterImportOfTheSamplesGivesTheSameFile) {
  ASSERT_EQ(Run({"reg", "import", TVX_SAMPLES_DIR "/machine.reg"}).status, 0);
  // A copy, because export writes its result into the file it is given and the sample must stay as
  // it is.
  fs::copy_file(fs::path(TVX_SAMPLES_DIR) / "configuration.xml", dir_ / "first.xml");

  const RunResult first = Run({"export", "first.xml"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string exported = ReadAll(dir_ / "first.xml");
  EXPECT_THAT(exported, HasSubstr("<firewall>")) << "other modules' elements stay";
  EXPECT_THAT(exported, HasSubstr("<real_time_protection>"));
  EXPECT_THAT(exported, HasSubstr("<days>2,5</days>"));
  EXPECT_THAT(exported, HasSubstr("<username>EncX "));

  fs::copy_file(dir_ / "first.xml", dir_ / "second.xml");
  // Importing what the export wrote must change nothing that a second export would write. The user
  // name is encrypted differently each time, hence the masks in the comparison.
  const RunResult imported = Run({"import", "second.xml"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  ASSERT_EQ(Run({"export", "second.xml"}).status, 0);
  EXPECT_EQ(MaskEncrypted(ReadAll(dir_ / "second.xml")), MaskEncrypted(exported));
}

// Output that cannot be written (a full disk) is a failure of every command
// whose output it is.
TEST_F(AvconfigTest, OutputThatCannotBeWrittenIsAFailure) {
  ASSERT_EQ(Run({"reg", "import", TVX_SAMPLES_DIR "/machine.reg"}).status, 0);
  fs::copy_file(fs::path(TVX_SAMPLES_DIR) / "configuration.xml", dir_ / "settings.xml");
  // The element's name is misspelled on purpose, so that check has something to print; without
  // output no write could fail.
  Write("typo.xml",
        "<sentrova_configuration><antivirus><shell_integratoin>1</shell_integratoin>"
        "</antivirus></sentrova_configuration>");
  // The same command with a working output succeeds, so the status 1 expected below comes from the
  // output and not from the file.
  ASSERT_EQ(Run({"import", "--dry-run", "settings.xml"}).status, 0);
  // Run starts avconfig directly, but here a shell has to redirect its output, so the environment
  // is put together again by hand.
  std::vector<std::string> environment{"AVCONFIG_STORE=" + store_.string(),
                                       "HOME=" + (dir_ / "home").string(), "LC_ALL=C.UTF-8"};
  for (std::string& entry : SanitizerEnvironment()) environment.push_back(std::move(entry));
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"reg", "export"},
           {"check", "typo.xml"},
           {"import", "--dry-run", "settings.xml"},
           {"import", "--dry-run", "--json", "settings.xml"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(command));
    // The shell takes the word after the script as $0, here avconfig's path, and the rest as "$@",
    // so {"reg", "export"} runs avconfig reg export. exec makes the status avconfig's own. Every
    // write to /dev/full fails as on a full disk.
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >/dev/full", TVX_AVCONFIG_PATH};
    args.insert(args.end(), command.begin(), command.end());
    const RunResult result = RunProcess("/bin/sh", args, environment, dir_);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr("avconfig: cannot write to standard output\n"));
  }
}

// ---- Batch -----------------------------------------------------------------

TEST_F(AvconfigTest, BatchRunsEveryLineAndExitsWithTheHighestStatus) {
  Write("machine.reg", kMachineReg);
  const RunResult failing =
      Run({"batch"},
          "# set up the machine\n"
          "\n"
          "   reg import machine.reg\n"
          "export missing.xml\n"
          "reg export HKEY_LOCAL_MACHINE\\\\software\\\\Vellmar\\\\Sentrova\\\\KX_SUBMIT\n");
  EXPECT_EQ(failing.status, 1) << failing.err;
  EXPECT_THAT(failing.err, HasSubstr("line 4: export failed: Cannot load file"));
  EXPECT_THAT(failing.out, HasSubstr("\"auto_submit_heuristic\"=dword:00000001")) << "the batch went on";

  const RunResult usage = Run({"batch"},
                              "export missing.xml\n"
                              "export 'unterminated.xml\n"
                              "batch\n"
                              "--store other.db reg export\n"
                              "reg export HKLM\\\\software\\\\Vellmar\\\\Sentrova\\\\KX_AV\\\\Empty\n");
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, HasSubstr("line 2: unterminated single quote"));
  EXPECT_THAT(usage.err, HasSubstr("line 3: batch cannot run inside batch"));
  EXPECT_THAT(usage.err, HasSubstr("line 4: unknown option --store"));
  EXPECT_THAT(usage.out, HasSubstr("KX_AV\\Empty]")) << "the line after the usage errors ran";
  EXPECT_FALSE(fs::exists(dir_ / "other.db"));

  EXPECT_EQ(Run({"batch"}, "# nothing but a comment\n\n").status, 0);
}

TEST_F(AvconfigTest, BatchStatusLinesEndEachCommandWithItsStatus) {
  Write("machine.reg", kMachineReg);
  const RunResult batch =
      Run({"batch", "--status-lines"},
          "# comment lines and blank lines are no commands\n"
          "reg import machine.reg\n"
          "\n"
          "export missing.xml\n"
          "export 'unterminated.xml\n"
          "reg export HKEY_LOCAL_MACHINE\\\\software\\\\Vellmar\\\\Sentrova\\\\KX_SUBMIT\n");
  EXPECT_EQ(batch.status, 2);
  const std::regex status_line("^status ([0-9]+)$");
  std::vector<std::string> statuses;
  std::istringstream lines(batch.out);
  std::string last;
  // last = line runs after each pass, so when the loop ends last holds the final line of the
  // output.
  for (std::string line; std::getline(lines, line); last = line) {
    std::smatch match;
    if (std::regex_match(line, match, status_line)) statuses.push_back(match[1]);
  }
  // Import 0, missing file 1, unterminated quote 2, export 0. The comment and the blank line give
  // no status line, but a line that cannot be split into words does, so a script that drives the
  // batch can count one answer for each command.
  EXPECT_EQ(statuses, (std::vector<std::string>{"0", "1", "2", "0"})) << batch.out;
  EXPECT_EQ(last, "status 0");
  EXPECT_LT(batch.out.find("\"auto_submit_heuristic\""), batch.out.rfind("status 0"))
      << "a command's output comes before its status line";
  EXPECT_THAT(Run({"batch"}, "reg import machine.reg\n").out, Not(HasSubstr("status")));
}

TEST_F(AvconfigTest, BatchSplitsWordsAsAShellDoes) {
  Write("with space/it's \"quoted\".reg", kMachineReg);
  const RunResult result = Run({"batch"},
                               "reg import \"with space/it's \\\"quoted\\\".reg\"   # a comment\n"
                               "reg export 'HKEY_LOCAL_MACHINE\\software\\Vellmar' -o \"out\"' 'file.reg\n"
                               "reg export HKEY_LOCAL_MACHINE\\\\software\\\\Vellmar -o out\\ plain.reg\n"
                               "reg export \"HKEY_LOCAL_MACHINE\\software\\Vellmar\" -o \"\\a\\\\b.reg\"\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(dir_ / "out file.reg"));
  EXPECT_TRUE(fs::exists(dir_ / "out plain.reg"));
  // In double quotes a backslash stays unless it escapes " \ $ or `.
  EXPECT_TRUE(fs::exists(dir_ / "\\a\\b.reg"));
  EXPECT_EQ(ReadAll(dir_ / "out file.reg"), ReadAll(dir_ / "out plain.reg"));
  EXPECT_THAT(NarrowFromUtf16(ReadAll(dir_ / "out file.reg")), HasSubstr("KX_SUBMIT]"));
}

TEST_F(AvconfigTest, BatchKeepsTheModuleLoadedBetweenLines) {
  // An install export leaves the module in install-export mode until another
  // advanced operation: a later plain export in the same process writes the
  // system element too, an export in a new process does not.
  Write("machine.reg", kMachineReg);
  ASSERT_EQ(Run({"reg", "import", "machine.reg"}).status, 0);
  // The three files must exist beforehand, as export fails on a missing one.
  Write("a.xml", kEmptyConfiguration);
  Write("b.xml", kEmptyConfiguration);
  Write("c.xml", kEmptyConfiguration);
  // The order of the lines is the point: b.xml is exported after the install export in one
  // process, c.xml below by a process of its own.
  const RunResult batch = Run({"batch"}, "export-install a.xml\nexport b.xml\n");
  ASSERT_EQ(batch.status, 0) << batch.err;
  ASSERT_EQ(Run({"export", "c.xml"}).status, 0);
  EXPECT_THAT(ReadAll(dir_ / "a.xml"), HasSubstr("<system>"));
  EXPECT_THAT(ReadAll(dir_ / "b.xml"), HasSubstr("<system>"));
  EXPECT_THAT(ReadAll(dir_ / "c.xml"), Not(HasSubstr("<system>")));
}

// ---- Pass phrase and decrypt -------------------------------------------------

class AvconfigSecretTest : public AvconfigTest {
 protected:
  // Stores submission credentials and exports them encrypted with pass_phrase
  // (given by file); returns the exported user name value.
  std::string ExportedUserName(const std::string& pass_phrase) {
    // The files stay in dir_ after the return: the callers use phrase.txt and export.xml again,
    // and the store keeps the imported account.
    Write("machine.reg", kMachineReg);
    Write("submission.xml", kSubmissionXml);
    Write("export.xml", kEmptyConfiguration);
    // The pass phrase is the first line without its line end. If the CR or the second line were
    // taken in, the same phrase given by standard input or by environment could not decrypt the
    // value.
    Write("phrase.txt", pass_phrase + "\r\nsecond line is not part of it\n");
    EXPECT_EQ(Run({"reg", "import", "machine.reg"}).status, 0);
    const RunResult imported = Run({"import", "submission.xml"});
    EXPECT_EQ(imported.status, 0) << imported.err;
    // --verbose brings the log lines to standard error as well, so they are part of what is
    // searched for the pass phrase later.
    const RunResult exported = Run({"--verbose", "export", "--pass-phrase-file", "phrase.txt", "export.xml"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    seen_ += exported.out + exported.err;
    std::smatch match;
    const std::string file = ReadAll(dir_ / "export.xml");
    if (!std::regex_search(file, match, std::regex("<username>(EncX [0-9A-F]+)</username>"))) {
      // ASSERT cannot be used where a value is returned, so the failure is recorded and an empty
      // string returned, which the callers check before they go on.
      ADD_FAILURE() << "no encrypted user name in\n" << file;
      return "";
    }
    return match[1];
  }

  std::string seen_;  // everything avconfig printed
};

TEST_F(AvconfigSecretTest, DecryptReadsWhatAnExportWroteWithTheSamePassPhrase) {
  const std::string pass_phrase = "c0rrect h0rse, battery staple";
  const std::string value = ExportedUserName(pass_phrase);
  ASSERT_FALSE(value.empty());
  // Differs from the right phrase by its missing last character, so a near match has to fail too.
  Write("wrong.txt", "c0rrect h0rse, battery stapl\n");

  // In "file before environment" the file holds the wrong phrase and the variable the right one:
  // the expected failure shows that the file wins and that the variable is not tried after it.
  const struct {
    const char* source;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> environment;
    int status;
  } cases[] = {
      {"file", {"decrypt", "--pass-phrase-file", "phrase.txt", value}, "", {}, 0},
      {"standard input", {"decrypt", "--pass-phrase-file", "-", value}, pass_phrase + "\n", {}, 0},
      {"environment", {"decrypt", value}, "", {"AVCONFIG_PASS_PHRASE=" + pass_phrase}, 0},
      {"file before environment",
       {"decrypt", "--pass-phrase-file", "wrong.txt", value},
       "",
       {"AVCONFIG_PASS_PHRASE=" + pass_phrase},
       1},
      {"wrong file", {"decrypt", "--pass-phrase-file", "wrong.txt", value}, "", {}, 1},
      {"none", {"decrypt", value}, "", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const RunResult result = Run(c.args, c.input, c.environment);
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status == 0) {
      EXPECT_EQ(result.out, "relay-user\n");
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    seen_ += result.out + result.err;
  }

  // A pass phrase of a command never reaches its output, the log or the store.
  const std::string log = ReadAll(store_.parent_path() / "KX_CONFIGD.log");
  const std::string store = ReadAll(store_);
  // Each place is searched for the phrase as plain bytes and as UTF-16, since a text kept in wide
  // form would escape the first search.
  for (const std::string& where : {seen_, log, store}) {
    EXPECT_THAT(where, Not(HasSubstr(pass_phrase)));
    EXPECT_THAT(where, Not(HasSubstr(Utf16Bytes(pass_phrase))));
  }
  EXPECT_THAT(store, Not(HasSubstr(Utf16Bytes("Tr0ub4dor-and-3"))))
      << "credentials are not kept in the clear";
}

// The key that seals the submission account lives beside the store, never in
// it: a .reg export does not show it, and a store without it exports no
// account and says why, while everything else still works.
TEST_F(AvconfigSecretTest, MachineKeyIsNoPartOfTheStoreAndItsLossIsReported) {
  // Called for what it leaves behind: a store with a sealed account, the key file beside it, and
  // the export's output in seen_.
  ASSERT_FALSE(ExportedUserName("pass phrase").empty());
  const fs::path key_file = store_.string() + ".key";
  ASSERT_TRUE(fs::is_regular_file(key_file));
  // The mask leaves the read, write and execute bits, which must be exactly 0600: the owner alone
  // may read or write the key.
  EXPECT_EQ((fs::status(key_file).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(Dump(), Not(HasSubstr("MachineKey")));
  EXPECT_THAT(seen_, Not(HasSubstr("warning")));

  // Only the key goes; the store still holds the sealed account, which can no longer be opened.
  // The export therefore succeeds with a warning.
  fs::remove(key_file);
  const RunResult exported = Run({"export", "--pass-phrase-file", "phrase.txt", "export.xml"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_THAT(exported.err,
              HasSubstr("avconfig: warning: the machine key file " + key_file.string() + " is missing"));
  const std::string file = ReadAll(dir_ / "export.xml");
  EXPECT_THAT(file, HasSubstr("<smtp_server>relay.corp.example</smtp_server>"));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(file, match, std::regex("<username>(EncX [0-9A-F]+)</username>"))) << file;
  const RunResult decrypted = Run({"decrypt", "--pass-phrase-file", "phrase.txt", match[1]});
  EXPECT_EQ(decrypted.status, 0) << decrypted.err;
  // The export still writes an encrypted user name, but of an empty text, so decrypt prints
  // nothing except its newline.
  EXPECT_EQ(decrypted.out, "\n") << "the account reads as not set";
}

TEST_F(AvconfigSecretTest, DecryptUsesTheFirst127CodeUnitsAsTheModuleDoes) {
  // Both phrases begin with the same 127 letters, each one UTF-16 code unit, and differ only in
  // the tail behind them, so the second must open what the first encrypted.
  const std::string long_phrase = std::string(127, 'k') + "-tail-the-module-never-reads";
  const std::string value = ExportedUserName(long_phrase);
  ASSERT_FALSE(value.empty());
  Write("other-tail.txt", std::string(127, 'k') + "-another-tail\n");
  const RunResult result = Run({"decrypt", "--pass-phrase-file", "other-tail.txt", value});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "relay-user\n");
}

TEST_F(AvconfigTest, DecryptRefusesWhatIsNoEncryptedValue) {
  // In turn: no prefix, no digits, a character that is no hex digit, an odd number of digits, and
  // well-formed hex of ten bytes that is still no encrypted value. A pass phrase is set, so its
  // absence cannot be the reason for the failure.
  for (const char* text : {"relay-user", "EncX ", "EncX 0G", "EncX ABC", "EncX 00112233445566778899"}) {
    SCOPED_TRACE(text);
    const RunResult result = Run({"decrypt", text}, "", {"AVCONFIG_PASS_PHRASE=anything"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  // Here the pass phrase file is what cannot be read, and the message has to name it.
  const RunResult unreadable = Run({"decrypt", "--pass-phrase-file", "missing.txt", "EncX 00"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_THAT(unreadable.err, HasSubstr("missing.txt"));
}

}  // namespace
