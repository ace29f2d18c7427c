// A batch's input as editors and programs write it: a UTF-8 file that starts
// with a byte-order mark and has CR LF line ends runs every line, and a word
// with a NUL character, which would name another file, is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scenario/avconfig_runner.h"

namespace {

using ::testing::HasSubstr;
using tvx::test::AvconfigFolder;
using tvx::test::AvconfigRun;

TEST(AvconfigBatchTest, AByteOrderMarkAndCrLfLineEndsAreNoPartOfTheCommands) {
  AvconfigFolder folder;
  const std::filesystem::path input =
      folder.Write("commands.txt", "\xEF\xBB\xBFreg import '" + AvconfigFolder::Sample("machine.reg") +
                                       "'\r\n"
                                       "reg export HKEY_LOCAL_MACHINE\\\\software\\\\Vellmar -o out.reg\r\n");
  const AvconfigRun batch = folder.Run({"batch", "--status-lines"}, {}, input);
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.out, "status 0\nstatus 0\n");
  EXPECT_TRUE(std::filesystem::exists(folder.dir() / "out.reg"));
}

TEST(AvconfigBatchTest, AWordWithANulCharacterIsRefused) {
  AvconfigFolder folder;
  ASSERT_EQ(folder.Run({"reg", "import", AvconfigFolder::Sample("machine.reg")}).status, 0);
  const std::string export_to = "reg export HKEY_LOCAL_MACHINE\\\\software\\\\Vellmar -o ";
  const std::filesystem::path input =
      folder.Write("commands.txt", export_to + "'out" + '\0' + ".reg'\n" + export_to + "kept.reg\n");
  const AvconfigRun batch = folder.Run({"batch"}, {}, input);
  EXPECT_EQ(batch.status, 2);
  EXPECT_THAT(batch.err, HasSubstr("line 1: a NUL character in a word\n"));
  EXPECT_FALSE(std::filesystem::exists(folder.dir() / "out"));
  EXPECT_TRUE(std::filesystem::exists(folder.dir() / "kept.reg")) << "the batch went on";
}

}  // namespace
