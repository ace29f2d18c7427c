// The runner of the avconfig scenarios: each word of a command reaches
// avconfig exactly as given (on Windows through one quoted command line),
// and each folder starts on a fresh machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "scenario/avconfig_runner.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tvx::test::AvconfigFolder;
using tvx::test::AvconfigRun;

TEST(AvconfigRunnerTest, WordsReachAvconfigAsGiven) {
  AvconfigFolder folder;
  // avconfig names the key it was given in its message.
  const char* const keys[] = {
      R"(HKEY_LOCAL_MACHINE\no such key)",
      R"(HKEY_LOCAL_MACHINE\"quoted" key)",
      R"(HKEY_LOCAL_MACHINE\back\\"slashes\\" before quotes)",
      R"(HKEY_LOCAL_MACHINE\ends in backslashes\\)",
      "HKEY_LOCAL_MACHINE\\tab\there",
      "HKEY_LOCAL_MACHINE\\Gr\u00fc\u00dfe \u65e5\u672c",
  };
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    const AvconfigRun exported = folder.Run({"reg", "export", key});
    EXPECT_EQ(exported.status, 1);
    EXPECT_THAT(exported.err, HasSubstr(std::string("reg export ") + key + ": "));
  }
}

TEST(AvconfigRunnerTest, EachFolderStartsOnAFreshMachine) {
  const std::string value = "\"runner_probe\"=dword:0000002a";
  {
    AvconfigFolder folder;
    folder.Write("with blank.reg",
                 "Windows Registry Editor Version 5.00\n\n"
                 "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n" +
                     value + "\n");
    const AvconfigRun imported = folder.Run({"reg", "import", "with blank.reg"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_THAT(folder.RegText(), HasSubstr(value));
  }
  AvconfigFolder next;
  EXPECT_THAT(next.RegText(), Not(HasSubstr(value)));
}

}  // namespace
