// The stand-in settings library: its log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kxsettings.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "unit/kxsettings_support.h"

namespace {

using namespace tvx::test::kx;
using tvx::test::MachineIsStore;
using tvx::test::MachineTest;

// ---- Log -----------------------------------------------------------------

class KxLogTest : public MachineTest {
 protected:
  static void Collect(void* context, const char* record) {
    static_cast<std::vector<std::string>*>(context)->push_back(record);
  }
  std::vector<std::string> records_;
};

TEST_F(KxLogTest, RecordsCarryUtcTimeLevelAndMessage) {
  kx_set_log_observer(&KxLogTest::Collect, &records_);
  kx_log log = log_initialize(Kx(u"KX_TEST"));
  ASSERT_NE(log, nullptr);
  log_debug(log, Kx(u"Cannot load file\n"));
  log_info(log, Kx(u"\u00e9t\u00e9\n"));
  log_deinitialize(log);

  const std::string text = ReadFile(dir_ / "KX_TEST.log");
  const std::regex record(
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z DEBUG Cannot load file\n"
      "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z INFO \xc3\xa9t\xc3\xa9\n");
  EXPECT_TRUE(std::regex_match(text, record)) << text;
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0] + records_[1], text);

  if (MachineIsStore()) {  // POSIX modes; on Windows the file takes its folder's access rights
    EXPECT_EQ(std::filesystem::status(dir_ / "KX_TEST.log").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // Appends, and a null handle still reaches the observer.
  log = log_initialize(Kx(u"KX_TEST"));
  log_debug(log, Kx(u"again\n"));
  log_deinitialize(log);
  log_info_fmt(nullptr, Kx(u"no file %d\n"), 5);
  EXPECT_THAT(ReadFile(dir_ / "KX_TEST.log"), testing::EndsWith("DEBUG again\n"));
  ASSERT_EQ(records_.size(), 4u);
  EXPECT_THAT(records_[3], testing::EndsWith(" INFO no file 5\n"));
}

TEST_F(KxLogTest, FormatDirectives) {
  kx_set_log_observer(&KxLogTest::Collect, &records_);
  struct Case {
    std::function<void()> log;
    std::string message;
  };
  const Case cases[] = {
      {[] { log_debug_fmt(nullptr, Kx(u"Failed to create config file (%s)\n"), Kx(u"C:\\x\u00e9.xml")); },
       "Failed to create config file (C:\\x\xc3\xa9.xml)\n"},
      {[] { log_debug_fmt(nullptr, Kx(u"%ws(),RTP"), Kx(u"Caller")); }, "Caller(),RTP"},
      {[] { log_debug_fmt(nullptr, Kx(u"[%s]"), static_cast<const kx_char*>(nullptr)); }, "[(null)]"},
      {[] { log_debug_fmt(nullptr, Kx(u"%d %d"), -5, 2147483647); }, "-5 2147483647"},
      {[] { log_debug_fmt(nullptr, Kx(u"%u"), 4294967295u); }, "4294967295"},
      {[] { log_debug_fmt(nullptr, Kx(u"%x"), 0xbeefu); }, "beef"},
      {[] { log_debug_fmt(nullptr, Kx(u"100%% done")); }, "100% done"},
      {[] { log_debug_fmt(nullptr, Kx(u"%lu %08d %wz %q then %d"), 7); }, "%lu %08d %wz %q then 7"},
      {[] { log_debug_fmt(nullptr, Kx(u"trailing %")); }, "trailing %"},
      {[] { log_debug_fmt(nullptr, Kx(u"%s%d%s"), Kx(u"\U0001F600"), 1, Kx(u"")); },
       "\xf0\x9f\x98\x80"
       "1"},
  };
  for (const Case& c : cases) {
    records_.clear();
    c.log();
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].substr(records_[0].find(" DEBUG ") + 7), c.message);
  }
}

TEST_F(KxLogTest, LogFolderIsCreatedAndNamesArePlainFileNames) {
  const std::filesystem::path folder = dir_ / "deeper" / "logs";
  kx_set_log_dir(tvx::test::PathUtf8(folder).c_str());
  kx_log log = log_initialize(Kx(u"KX_CONFIGD"));
  ASSERT_NE(log, nullptr);
  log_debug(log, Kx(u"x\n"));
  log_deinitialize(log);
  EXPECT_THAT(ReadFile(folder / "KX_CONFIGD.log"), testing::EndsWith("DEBUG x\n"));
  EXPECT_EQ(log_initialize(Kx(u"../escape")), nullptr);
  EXPECT_EQ(log_initialize(Kx(u"")), nullptr);
}

// Without a folder set: $AVCONFIG_LOG_DIR, else the machine's own (the store's
// folder, or %ProgramData%\Trevaux\logs on Windows).
TEST_F(KxLogTest, DefaultFolderIsTheEnvironmentsOrTheMachines) {
  kx_set_log_dir(nullptr);
  const std::filesystem::path from_environment = dir_ / "from-env";
  tvx::test::SetEnvironmentPath("AVCONFIG_LOG_DIR", from_environment);
  kx_log log = log_initialize(Kx(u"KX_ENV"));
  tvx::test::UnsetEnvironment("AVCONFIG_LOG_DIR");
  ASSERT_NE(log, nullptr);
  log_deinitialize(log);
  EXPECT_TRUE(std::filesystem::exists(from_environment / "KX_ENV.log"));

  const std::filesystem::path machine_log = tvx::test::DefaultLogFolder(dir_) / "KX_DEFAULT.log";
  log = log_initialize(Kx(u"KX_DEFAULT"));
  ASSERT_NE(log, nullptr);
  log_deinitialize(log);
  EXPECT_TRUE(std::filesystem::exists(machine_log)) << machine_log;
  std::error_code ignored;
  std::filesystem::remove(machine_log, ignored);
}

}  // namespace
