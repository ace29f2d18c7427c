// The stand-in settings library: the scan lists and the scheduler list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <tvx/registry.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "unit/kxsettings_support.h"

namespace {

using namespace tvx::test::kx;
using tvx::test::MachineTest;
using tvx::test::U16;
using tvx::test::U8;

// ---- Scan lists ----------------------------------------------------------

class KxScanListTest : public MachineTest {
 protected:
  // The entries of the delivered list, or nothing when it was not delivered.
  static std::optional<std::vector<std::u16string>> Get(int32_t scanner, int32_t kind, uint32_t* flag) {
    kx_char* list = nullptr;
    if (!(cfg_get_av_scan_list(scanner, kind, 0, &list, flag) & 1)) return std::nullopt;
    std::vector<std::u16string> entries;
    for (const kx_char* p = list; *p != 0; p += entries.back().size() + 1) entries.push_back(Text(p));
    std::free(list);
    return entries;
  }

  static std::u16string MultiString(const std::vector<std::u16string>& entries) {
    std::u16string list;
    for (const auto& entry : entries) list.append(entry).push_back(0);
    list.push_back(0);
    return list;
  }
};

TEST_F(KxScanListTest, ListsRoundTripThroughTheirValues) {
  struct Case {
    int32_t scanner;
    int32_t kind;
    std::u16string key;
    const char16_t* value;
  };
  const Case cases[] = {
      {0, 0, kAv, u"scan_ext_list"},   {0, 1, kAv, u"exc_ext_list"},   {0, 2, kAv, u"exc_path_list"},
      {1, 0, kFmon, u"scan_ext_list"}, {1, 1, kFmon, u"exc_ext_list"}, {1, 2, kFmon, u"exc_path_list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.value) + " of scanner " + std::to_string(c.scanner));
    uint32_t flag = 7;
    EXPECT_THAT(Get(c.scanner, c.kind, &flag), testing::Optional(testing::IsEmpty())) << "never stored";
    EXPECT_EQ(flag, 0u);

    const std::vector<std::u16string> entries = {u"EXE", u"C:\\My Files\\", u"d\u00fcll "};
    ASSERT_TRUE(cfg_set_av_scan_list(c.scanner, c.kind, Kx(MultiString(entries)), 1) & 1);
    EXPECT_THAT(Get(c.scanner, c.kind, &flag), testing::Optional(entries));
    std::uint32_t type = 0;
    OpenedKey key(c.key);
    ASSERT_EQ(tvx::reg::QueryValue(key.key, c.value, &type, nullptr, nullptr), tvx::reg::kOk);
    EXPECT_EQ(type, tvx::reg::kTypeMultiSz);
    EXPECT_EQ(flag, c.kind == 0 ? 1u : 0u);
    if (c.kind == 0) {
      EXPECT_EQ(Dword(c.key, u"inc_no_ext"), 1u);
    }

    ASSERT_TRUE(cfg_set_av_scan_list(c.scanner, c.kind, Kx(u""), 0) & 1);
    EXPECT_THAT(Get(c.scanner, c.kind, &flag), testing::Optional(testing::IsEmpty()));
  }
  // The scanners keep separate lists.
  ASSERT_TRUE(cfg_set_av_scan_list(0, 1, Kx(MultiString({u"a"})), 0) & 1);
  ASSERT_TRUE(cfg_set_av_scan_list(1, 1, Kx(MultiString({u"b"})), 0) & 1);
  EXPECT_THAT(Get(0, 1, nullptr), testing::Optional(std::vector<std::u16string>{u"a"}));
}

TEST_F(KxScanListTest, RefusesUnknownScannerOrKind) {
  kx_char* list = nullptr;
  uint32_t flag = 0;
  EXPECT_FALSE(cfg_get_av_scan_list(2, 0, 0, &list, &flag) & 1);
  EXPECT_FALSE(cfg_get_av_scan_list(0, 3, 0, &list, &flag) & 1);
  EXPECT_FALSE(cfg_set_av_scan_list(-1, 0, Kx(u""), 0) & 1);
  EXPECT_FALSE(cfg_set_av_scan_list(0, 3, Kx(u""), 0) & 1);
  EXPECT_EQ(list, nullptr);
}

TEST_F(KxScanListTest, LargeListIsKeptWhole) {
  std::vector<std::u16string> entries;
  for (int i = 0; i < 100000; ++i) entries.push_back(u"C:\\folder\\" + U16(std::to_string(i)) + u"\\");
  ASSERT_TRUE(cfg_set_av_scan_list(1, 2, Kx(MultiString(entries)), 0) & 1);
  EXPECT_THAT(Get(1, 2, nullptr), testing::Optional(entries));
}

// ---- Scheduler -----------------------------------------------------------

class KxSchedulerTest : public MachineTest {
 protected:
  static sch_time Weekly(uint32_t hour, uint32_t minute, uint32_t days) {
    sch_time time{};
    init_sch_time(&time);
    time.recursive_type = 7;
    time.start_hour = hour;
    time.start_min = minute;
    time.day_of_week = days;
    return time;
  }

  static std::vector<uint32_t> Ids() {
    sch_list list;
    std::memset(&list, 0xCD, sizeof(list));  // the caller need not clear it
    sch_load_list(&list);
    std::vector<uint32_t> ids;
    for (sch_entry* e = sch_list_get_first(&list); e != nullptr; e = sch_list_get_next(&list))
      ids.push_back(e->id);
    sch_free_list(&list);
    return ids;
  }
};

TEST_F(KxSchedulerTest, InitTimeSetsDailyAndNothingElse) {
  sch_time time;
  std::memset(&time, 0, sizeof(time));
  init_sch_time(&time);
  sch_time expected{};
  expected.recursive_type = 6;
  EXPECT_EQ(std::memcmp(&time, &expected, sizeof(time)), 0);
}

TEST_F(KxSchedulerTest, AddWritesEveryValueAndLoadGivesItBack) {
  EXPECT_THAT(Ids(), testing::IsEmpty());
  sch_time time = Weekly(18, 30, 2);
  time.year = 2026;
  time.month = 12;
  time.day = 24;
  time.day_of_month = 9;
  ASSERT_TRUE(
      sch_add_entry(3, 1, 0, 1, &time, Kx(u"av_task.exe"), Kx(u"-f -x -z -o 18"), Kx(u"Full scan"), 0) & 1);

  const std::u16string entry = kScheduler + u"\\001000";
  const std::pair<const char16_t*, uint32_t> dwords[] = {
      {u"enabled", 1},     {u"apptype", 1},    {u"type", 3},        {u"recursive_type", 7},
      {u"start_hour", 18}, {u"start_min", 30}, {u"day_of_week", 2}, {u"day_of_month", 9},
      {u"year", 2026},     {u"month", 12},     {u"day", 24},
  };
  for (const auto& [name, value] : dwords) EXPECT_EQ(Dword(entry, name), value) << U8(name);
  EXPECT_EQ(String(entry, u"cmd"), u"av_task.exe");
  EXPECT_EQ(String(entry, u"param"), u"-f -x -z -o 18");
  EXPECT_EQ(String(entry, u"description"), u"Full scan");

  sch_list list;
  sch_load_list(&list);
  const sch_entry* e = sch_list_get_first(&list);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, 1000u);
  EXPECT_EQ(e->type, 3u);
  EXPECT_EQ(e->apptype, 1u);
  EXPECT_EQ(e->enabled, 1u);
  EXPECT_EQ(std::memcmp(&e->time, &time, sizeof(time)), 0);
  EXPECT_EQ(Text(e->cmd), u"av_task.exe");
  EXPECT_EQ(Text(e->param), u"-f -x -z -o 18");
  EXPECT_EQ(Text(e->description), u"Full scan");
  EXPECT_EQ(sch_list_get_next(&list), nullptr);
  sch_free_list(&list);
}

TEST_F(KxSchedulerTest, IdsStartAt1000AndFollowTheLargest) {
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\000007]\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\extra]\n");
  const sch_time time = Weekly(1, 2, 4);
  ASSERT_TRUE(sch_add_entry(3, 1, 0, 0, &time, Kx(u"av_task.exe"), Kx(u"-q -x"), Kx(u"Quick scan"), 0) & 1);
  EXPECT_TRUE(KeyExists(kScheduler + u"\\001000"));
  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\001005]\n");
  ASSERT_TRUE(sch_add_entry(3, 1, 0, 0, &time, Kx(u"av_task.exe"), Kx(u"-q -x"), Kx(u"Quick scan"), 0) & 1);
  EXPECT_TRUE(KeyExists(kScheduler + u"\\001006"));
  // Enumeration order; "extra" reads as 0 and is no entry.
  EXPECT_THAT(Ids(), testing::ElementsAre(7u, 1000u, 1005u, 1006u));

  // A value that is missing reads as 0 or as the empty text.
  sch_list list;
  sch_load_list(&list);
  const sch_entry* bare = sch_list_get_first(&list);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->type, 0u);
  EXPECT_EQ(bare->time.recursive_type, 0u);
  EXPECT_EQ(Text(bare->param), u"");
  sch_free_list(&list);
}

TEST_F(KxSchedulerTest, ModifyAndDelete) {
  const sch_time weekly = Weekly(18, 30, 2);
  ASSERT_TRUE(sch_add_entry(3, 1, 0, 1, &weekly, Kx(u"av_task.exe"), Kx(u"-q -x"), Kx(u"Quick scan"), 0) & 1);
  ASSERT_TRUE(sch_add_entry(3, 1, 0, 1, &weekly, Kx(u"av_task.exe"), Kx(u"-q -x"), Kx(u"Quick scan"), 0) & 1);

  sch_time monthly{};
  init_sch_time(&monthly);
  monthly.recursive_type = 8;
  monthly.day_of_month = 15;
  ASSERT_TRUE(
      sch_modify_entry(1001, 4, 2, 0, 0, &monthly, Kx(u"other.exe"), Kx(u"-f -x -z -o 18"), Kx(u"Full"), 0) &
      1);
  const std::u16string entry = kScheduler + u"\\001001";
  EXPECT_EQ(Dword(entry, u"type"), 4u);
  EXPECT_EQ(Dword(entry, u"apptype"), 2u);
  EXPECT_EQ(Dword(entry, u"enabled"), 0u);
  EXPECT_EQ(Dword(entry, u"recursive_type"), 8u);
  EXPECT_EQ(Dword(entry, u"day_of_month"), 15u);
  EXPECT_EQ(Dword(entry, u"day_of_week"), 0u);
  EXPECT_EQ(String(entry, u"cmd"), u"other.exe");
  EXPECT_EQ(String(entry, u"description"), u"Full");
  EXPECT_EQ(Dword(kScheduler + u"\\001000", u"type"), 3u) << "the other entry stays";

  EXPECT_FALSE(sch_modify_entry(1234, 3, 1, 0, 1, &weekly, Kx(u"av_task.exe"), Kx(u""), Kx(u""), 0) & 1);
  EXPECT_FALSE(KeyExists(kScheduler + u"\\001234"));

  EXPECT_TRUE(sch_delete_entry(1000) & 1);
  EXPECT_FALSE(KeyExists(kScheduler + u"\\001000"));
  EXPECT_FALSE(sch_delete_entry(1000) & 1);
  EXPECT_THAT(Ids(), testing::ElementsAre(1001u));
}

TEST_F(KxSchedulerTest, LoadedListIsASnapshot) {
  const sch_time time = Weekly(3, 0, 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sch_add_entry(3, 1, 0, 1, &time, Kx(u"av_task.exe"), Kx(u"-q -x"), Kx(u"Quick scan"), 0) & 1);
  }
  sch_list list;
  sch_load_list(&list);
  std::vector<uint32_t> walked;
  for (sch_entry* e = sch_list_get_first(&list); e != nullptr; e = sch_list_get_next(&list)) {
    walked.push_back(e->id);
    EXPECT_TRUE(sch_delete_entry(e->id) & 1);
    EXPECT_EQ(Text(e->param), u"-q -x") << "the entry outlives its subkey";
  }
  sch_free_list(&list);
  EXPECT_THAT(walked, testing::ElementsAre(1000u, 1001u, 1002u));
  EXPECT_THAT(Ids(), testing::IsEmpty());
  // A list freed twice, or never loaded, is harmless.
  sch_free_list(&list);
  sch_list zeroed{};
  EXPECT_EQ(sch_list_get_first(&zeroed), nullptr);
}

}  // namespace
