// avconfig's environment and streams as a script sees them: a pass phrase
// from the environment is the one the caller set, letter for letter, and an
// export that encrypts writes nothing but avconfig's own output.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "scenario/avconfig_runner.h"
#include "scenario/submission_configuration.h"

namespace {

using tvx::test::AvconfigFolder;
using tvx::test::AvconfigRun;

using tvx::test::kEmptyConfiguration;
using tvx::test::kSubmissionXml;

// Exports the submission credentials with the pass phrase taken from the
// environment; returns the encrypted user name and, in err, what the export
// wrote to standard error.
std::string ExportWithEnvironmentPhrase(const AvconfigFolder& folder, const std::string& pass_phrase,
                                        std::string* err) {
  EXPECT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
  folder.Write("submission.xml", kSubmissionXml);
  const AvconfigRun imported = folder.Run({"import", "submission.xml"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  folder.Write("export.xml", kEmptyConfiguration);
  const AvconfigRun exported = folder.Run({"export", "export.xml"}, {"AVCONFIG_PASS_PHRASE=" + pass_phrase});
  EXPECT_EQ(exported.status, 0) << exported.err;
  *err = exported.err;
  std::smatch match;
  const std::string file = AvconfigFolder::Read(folder.dir() / "export.xml");
  if (!std::regex_search(file, match, std::regex("<username>(EncX [0-9A-F]+)</username>"))) {
    ADD_FAILURE() << "no encrypted user name in\n" << file;
    return "";
  }
  return match[1];
}

TEST(AvconfigEnvironmentTest, APassPhraseFromTheEnvironmentKeepsEveryLetter) {
  const struct {
    const char* name;
    std::string pass_phrase;
  } cases[] = {
      {"ASCII", "plain phrase"},
      {"Western letters", "p\xc3\xa9"},  // "pé"
      {"letters of no Western code page",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe6\x97\xa5\xe6\x9c\xac"},  // "Grüße 日本"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AvconfigFolder folder;
    std::string err;
    const std::string value = ExportWithEnvironmentPhrase(folder, c.pass_phrase, &err);
    ASSERT_FALSE(value.empty());
    // A pass-phrase file is read as UTF-8 bytes on every build: what it
    // decrypts with is the phrase exactly as the caller set it.
    folder.Write("phrase.txt", c.pass_phrase + "\n");
    const AvconfigRun from_file = folder.Run({"decrypt", "--pass-phrase-file", "phrase.txt", value});
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(from_file.out, "relay-user\n");
    const AvconfigRun from_environment =
        folder.Run({"decrypt", value}, {"AVCONFIG_PASS_PHRASE=" + c.pass_phrase});
    EXPECT_EQ(from_environment.status, 0) << from_environment.err;
    EXPECT_EQ(from_environment.out, "relay-user\n");
    // Not a phrase that lost its letters: U+FFFD in place of the last one.
    folder.Write("lossy.txt", c.pass_phrase.substr(0, 1) + "\xef\xbf\xbd\n");
    EXPECT_EQ(folder.Run({"decrypt", "--pass-phrase-file", "lossy.txt", value}).status, 1);
  }
}

TEST(AvconfigEnvironmentTest, EncryptingWritesNothingToStandardError) {
  // The first encryption of a process is where a crypto library gathers its
  // entropy and might say so on the caller's stream.
  AvconfigFolder folder;
  std::string err;
  const std::string value = ExportWithEnvironmentPhrase(folder, "stream check", &err);
  ASSERT_FALSE(value.empty());
  EXPECT_EQ(err, "");
  const AvconfigRun decrypted = folder.Run({"decrypt", value}, {"AVCONFIG_PASS_PHRASE=stream check"});
  EXPECT_EQ(decrypted.status, 0);
  EXPECT_EQ(decrypted.err, "");
}

TEST(AvconfigEnvironmentTest, TheLogGoesWhereAvconfigLogDirSaysUnlessLogDirIsGiven) {
  AvconfigFolder folder;
  const std::filesystem::path from_environment = folder.dir() / "from-environment";
  const std::filesystem::path chosen = folder.dir() / "chosen";
  const std::string environment = "AVCONFIG_LOG_DIR=" + tvx::test::PathUtf8(from_environment);
  // A folder that is not there yet is made for the log, which is not lost.
  const AvconfigRun from_environment_run = folder.Run({"import", "missing.xml"}, {environment});
  EXPECT_EQ(from_environment_run.status, 1);
  EXPECT_EQ(from_environment_run.err.find("warning"), std::string::npos) << from_environment_run.err;
  EXPECT_NE(AvconfigFolder::Read(from_environment / "KX_CONFIGD.log").find("missing.xml"), std::string::npos);
  EXPECT_EQ(
      folder.Run({"--log-dir", tvx::test::PathUtf8(chosen), "import", "missing.xml"}, {environment}).status,
      1);
  EXPECT_TRUE(std::filesystem::exists(chosen / "KX_CONFIGD.log"));
}

}  // namespace
