// What avconfig says about itself: usage errors, --help and --version, and
// the manual page and shell completion that describe the same commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scenario/avconfig_runner.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tvx::test::AvconfigFolder;
using tvx::test::AvconfigRun;
using tvx::test::MachineIsStore;

using Words = std::set<std::string>;

std::string SourceFile(const std::string& name) {
  return AvconfigFolder::Read(std::filesystem::path(TVX_AVCONFIG_SOURCE_DIR) / name);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The commands the help lists ("export", "reg import", ...): in the block
// after the synopsis, each line "  NAME [WORD...] ARGS  description" up to
// "--help, --version"; the name is its words before the first argument.
Words HelpCommands(const std::string& help) {
  Words commands;
  const std::vector<std::string> lines = Lines(help);
  for (std::size_t i = 2; i < lines.size() && lines[i].find("--help, --version") == std::string::npos; ++i) {
    const std::string& line = lines[i];
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] < 'a' || line[2] > 'z') continue;
    std::istringstream words(line.substr(2, line.find("  ", 2) - 2));
    std::string name;
    for (std::string word; words >> word && word[0] >= 'a' && word[0] <= 'z';) {
      name += (name.empty() ? "" : " ") + word;
    }
    commands.insert(name);
  }
  return commands;
}

// The commands of the manual page: the bold words that open each entry of
// its COMMANDS section ("*reg import* _FILE_").
Words ManualCommands(const std::string& manual) {
  Words commands;
  bool inside = false;
  for (const std::string& line : Lines(manual)) {
    if (line.starts_with("# ")) inside = line == "# COMMANDS";
    if (inside && line.starts_with("*")) commands.insert(line.substr(1, line.find('*', 1) - 1));
  }
  return commands;
}

Words Matches(const std::string& text, const std::string& pattern, int group) {
  Words found;
  const std::regex expression(pattern);
  for (auto match = std::sregex_iterator(text.begin(), text.end(), expression);
       match != std::sregex_iterator(); ++match) {
    found.insert((*match)[group].str());
  }
  return found;
}

// Options ("--store", "-o"), not the hyphens inside words.
Words Options(const std::string& text) { return Matches(text, "(^|[^A-Za-z0-9_-])(--?[a-z][a-z-]*)", 2); }

Words Missing(const Words& wanted, const Words& present) {
  Words missing;
  for (const std::string& word : wanted) {
    if (present.count(word) == 0) missing.insert(word);
  }
  return missing;
}

TEST(AvconfigUsageTest, WrongUsageExitsTwoWithOneLineAndAPointerToTheHelp) {
  AvconfigFolder folder;
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no command given"},
      {{"frobnicate", "x.xml"}, "unknown command 'frobnicate'"},
      {{"import"}, "FILE is required"},
      {{"op", "gwb_import"}, "FILE is required"},
      {{"reg", "import"}, "FILE is required"},
      {{"reg"}, "reg needs import FILE or export [KEY] [-o F]"},
      {{"decrypt"}, "TEXT is required"},
      {{"export", "--bogus", "x.xml"}, "unknown option --bogus"},
      {{"export", "a.xml", "b.xml"}, "unexpected argument 'b.xml'"},
      {{"export", "a.xml", "import", "b.xml"}, "unexpected argument 'import'"},
      {{"reg", "export", "--caller-id", "1"}, "unknown option --caller-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const AvconfigRun result = folder.Run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "avconfig: " + c.message + "\nTry 'avconfig --help'.\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(AvconfigUsageTest, HelpAndVersionGoToStandardOutput) {
  AvconfigFolder folder;
  // avconfig's version, then that of the module it loaded (the same build
  // here) and the module's file: the shared library's versioned name, or the
  // DLL, whose version resource has four parts.
  const AvconfigRun version = folder.Run({"--version"});
  EXPECT_EQ(version.status, 0);
  std::smatch parts;
  ASSERT_TRUE(
      std::regex_match(version.out, parts,
                       std::regex("avconfig ([0-9]+\\.[0-9]+\\.[0-9]+)\n"
                                  "module ([0-9.]+) \\(.*(libtrevaux\\.so\\.[0-9.]+|trevaux\\.dll)\\)\n")))
      << version.out;
  EXPECT_TRUE(parts[2] == parts[1] || parts[2] == parts[1].str() + ".0") << version.out;

  // The help describes this build: a machine store, or the system registry
  // and the log under the system's program data.
  const AvconfigRun help = folder.Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: avconfig"));
  EXPECT_THAT(help.out, HasSubstr("reg export [KEY] [-o F]"));
  if (MachineIsStore()) {
    EXPECT_THAT(help.out, HasSubstr("--store PATH             the machine store"));
  } else {
    EXPECT_THAT(help.out, HasSubstr("%ProgramData%\\Trevaux\\logs"));
    EXPECT_THAT(help.out, HasSubstr("this build has no\nmachine store"));
    EXPECT_THAT(help.out, Not(HasSubstr("--store PATH")));
  }
  EXPECT_EQ(help.err, "");
}

TEST(AvconfigUsageTest, ShortHelpWordsAndOnWindowsSlashOptions) {
  AvconfigFolder folder;
  const std::string help = folder.Run({"--help"}).out;
  std::vector<std::vector<std::string>> asking_for_help = {{"-h"}, {"-?"}, {"export", "-h"}};
  if (!MachineIsStore()) {
    asking_for_help.push_back({"/?"});
    asking_for_help.push_back({"/help"});
  }
  for (const std::vector<std::string>& args : asking_for_help) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const AvconfigRun run = folder.Run(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, help);
  }
  // A word that begins with a slash and names no option is a path on every
  // build: the file is looked for (and is missing), not refused as an option.
  std::vector<std::string> check = {"check", "/no-such-folder/configuration.xml"};
  if (!MachineIsStore()) check.insert(check.begin(), "/verbose");
  const AvconfigRun missing = folder.Run(check);
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_THAT(missing.out + missing.err, HasSubstr("no-such-folder"));
  if (!MachineIsStore()) {
    EXPECT_EQ(folder.Run({"/bogus", "check", "x.xml"}).err,
              "avconfig: unexpected argument '/bogus'\nTry 'avconfig --help'.\n");
  }
}

TEST(AvconfigUsageTest, ManualPageAndCompletionDescribeWhatTheHelpLists) {
  AvconfigFolder folder;
  const AvconfigRun help = folder.Run({"--help"});
  ASSERT_EQ(help.status, 0);
  const Words commands = HelpCommands(help.out);
  ASSERT_TRUE(commands.count("export") == 1 && commands.count("reg export") == 1 &&
              commands.count("batch") == 1)
      << ::testing::PrintToString(commands);
  const Words options = Options(help.out);
  ASSERT_TRUE(options.count("--pass-phrase-file") == 1 && options.count("-o") == 1)
      << ::testing::PrintToString(options);
  const Words variables = Matches(help.out, "(AVCONFIG_[A-Z_]+)", 1);

  // Every command, option and environment variable of the help is in the
  // manual page, and the manual has no command the help does not list; it
  // describes the build with a machine store, whose help has every option.
  const std::string manual = SourceFile("avconfig.1.scd");
  EXPECT_EQ(ManualCommands(manual), commands);
  EXPECT_EQ(Missing(options, Options(manual)), Words{});
  if (MachineIsStore()) {
    EXPECT_EQ(Missing(Options(manual), options), Words{});
  }
  EXPECT_EQ(Missing(variables, Matches(manual, "(AVCONFIG_[A-Z_]+)", 1)), Words{});

  // The completion offers every command name and every option.
  const std::string completion = SourceFile("avconfig.bash");
  std::smatch listed;
  ASSERT_TRUE(std::regex_search(completion, listed, std::regex("local commands=\"([^\"]*)\"")));
  Words command_names;
  for (const std::string& command : commands) command_names.insert(command.substr(0, command.find(' ')));
  EXPECT_EQ(Matches(listed[1].str(), "([a-z-]+)", 1), command_names);
  EXPECT_EQ(Missing(options, Options(completion)), Words{});
}

// Every environment variable the sources read (avconfig, the module, the
// platform) is in the manual page, and those this build reads in its help.
TEST(AvconfigUsageTest, EveryEnvironmentVariableReadIsInTheHelpAndTheManual) {
  AvconfigFolder folder;
  const std::string help = folder.Run({"--help"}).out;
  const std::string manual = SourceFile("avconfig.1.scd");
  const std::filesystem::path root =
      std::filesystem::path(TVX_AVCONFIG_SOURCE_DIR).parent_path().parent_path();
  // What this build leaves out: the other platform's files (and on Windows
  // the machine store, which the registry replaces).
  const std::vector<std::string> not_built =
      MachineIsStore() ? std::vector<std::string>{"win32"} : std::vector<std::string>{"posix", "/store/"};
  const std::regex read("(getenv|EnvironmentValue)\\(L?\"([A-Za-z_]+)\"\\)|\"(AVCONFIG_[A-Z_]+)\"");
  Words everywhere;
  Words this_build;
  for (const char* folder_name : {"src", "platform", "tools"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder_name)) {
      const std::string path = entry.path().generic_string();
      if (!entry.is_regular_file() || (!path.ends_with(".cpp") && !path.ends_with(".h"))) continue;
      const std::string text = AvconfigFolder::Read(entry.path());
      bool built = true;
      for (const std::string& part : not_built) built = built && path.find(part) == std::string::npos;
      for (auto match = std::sregex_iterator(text.begin(), text.end(), read); match != std::sregex_iterator();
           ++match) {
        const std::string name = (*match)[2].matched ? (*match)[2].str() : (*match)[3].str();
        everywhere.insert(name);
        if (built) this_build.insert(name);
      }
    }
  }
  ASSERT_TRUE(everywhere.count("AVCONFIG_LOG_DIR") == 1 && everywhere.count("AVCONFIG_PASS_PHRASE") == 1)
      << ::testing::PrintToString(everywhere);
  EXPECT_EQ(Missing(everywhere, Matches(manual, "([A-Za-z_]+)", 1)), Words{});
  EXPECT_EQ(Missing(this_build, Matches(help, "([A-Za-z_]+)", 1)), Words{});
}

}  // namespace
