// The stand-in settings library: records, scan lists and the scheduler kept in
// the registry (the machine store, or the system registry on Windows), the
// log, and value encryption.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <tvx/registry.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/machine_fixture.h"

namespace {

using tvx::test::MachineIsStore;
using tvx::test::MachineTest;
using tvx::test::U16;
using tvx::test::U8;

const std::u16string kAv = u"software\\Vellmar\\Sentrova\\KX_AV";
const std::u16string kFmon = u"software\\Vellmar\\Sentrova\\KX_FMON";
const std::u16string kSandbox = u"software\\Vellmar\\Sentrova\\KX_SANDBOX";
const std::u16string kRegmon = u"software\\Vellmar\\Sentrova\\KX_REGMON";
const std::u16string kExchange = u"software\\Vellmar\\Sentrova\\KX_EXCHANGE";
const std::u16string kUpdate = u"software\\Vellmar\\Sentrova\\KX_UPDATE";
const std::u16string kScheduler = u"software\\Vellmar\\Sentrova\\KX_Scheduler";
// A key of no component, where the helpers are tried on values of their own.
const std::u16string kScratch = u"software\\Vellmar\\Scratch";

// The library's texts are 16-bit units on every build: wchar_t on Windows,
// char16_t elsewhere.
static_assert(sizeof(kx_char) == sizeof(char16_t));
const kx_char* Kx(const char16_t* text) { return reinterpret_cast<const kx_char*>(text); }
const kx_char* Kx(const std::u16string& text) { return Kx(text.c_str()); }
std::u16string Text(const kx_char* text) { return reinterpret_cast<const char16_t*>(text); }

// Key handles that close themselves.
struct OpenedKey {
  explicit OpenedKey(const std::u16string& path, bool create = false)
      : key(create ? reg_createkeyW(KX_HKEY_LOCAL_MACHINE, Kx(path))
                   : reg_openkeyW(KX_HKEY_LOCAL_MACHINE, Kx(path))) {}
  ~OpenedKey() { reg_closekeyW(key); }
  kx_hkey key;
};

void SetDword(const std::u16string& key_path, const std::u16string& name, std::uint32_t value) {
  OpenedKey key(key_path, true);
  ASSERT_NE(key.key, nullptr);
  ASSERT_TRUE(reg_setDWORDW(key.key, Kx(name), value) & 1);
}

std::uint32_t FieldAt(const std::vector<unsigned char>& record, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, record.data() + offset, sizeof(value));
  return value;
}

// ---- Records -------------------------------------------------------------

struct RecordField {
  const char16_t* value_name;
  std::size_t offset;
};

struct RecordCase {
  const char* record;
  std::u16string key;
  std::size_t size;
  std::vector<RecordField> fields;
  std::function<kx_bool(void*)> get;
  std::function<kx_bool(const void*)> set;  // empty: the record is never stored
};

std::vector<RecordCase> RecordCases() {
  const std::vector<RecordField> advanced = {
      {u"ScanCompressedFile", offsetof(av_info_advanced, scan_compressed)},
      {u"CompressedFileSizeLimit", offsetof(av_info_advanced, compressed_size_limit)},
      {u"GraywareMask", offsetof(av_info_advanced, grayware_mask)},
      {u"HeuristicScanLevel", offsetof(av_info_advanced, heuristic_level)},
      {u"HeuristicScanningAction", offsetof(av_info_advanced, heuristic_action)},
      {u"UseExtremeDB", offsetof(av_info_advanced, use_extreme_db)},
  };
  std::vector<RecordField> fmon_advanced = advanced;
  fmon_advanced.push_back({u"scan_options", offsetof(fmon_info_advanced, scan_options)});
  return {
      {"av_info",
       kAv,
       sizeof(av_info),
       {{u"scanaction", offsetof(av_info, on_virus_found)},
        {u"scanselection", offsetof(av_info, scan_selection)},
        {u"shell", offsetof(av_info, shell_integration)},
        {u"removable_scan_option", offsetof(av_info, scan_on_insertion)},
        {u"pause_background_scan", offsetof(av_info, pause_on_battery)},
        {u"allow_admin_to_stop", offsetof(av_info, allow_admin_to_stop)},
        {u"skip_trusted_source_file", offsetof(av_info, skip_trusted_source_file)}},
       [](void* r) { return cfg_get_av_info(static_cast<av_info*>(r), 0); },
       {}},
      {"av_info_advanced", kAv, sizeof(av_info_advanced), advanced,
       [](void* r) { return cfg_get_av_info_advanced(static_cast<av_info_advanced*>(r), 0); },
       [](const void* r) { return cfg_set_av_info_advanced(static_cast<const av_info_advanced*>(r)); }},
      {"fmon_info",
       kFmon,
       sizeof(fmon_info),
       {{u"OnVirusAction", offsetof(fmon_info, on_virus_found)},
        {u"OnCBBSVirusAction", offsetof(fmon_info, cloud_on_virus_found)},
        {u"scanselection", offsetof(fmon_info, scan_selection)},
        {u"ShowPopup", offsetof(fmon_info, show_popup)},
        {u"SkipSessionZero", offsetof(fmon_info, skip_session_zero)},
        {u"skip_trusted_source_file", offsetof(fmon_info, skip_trusted_source_file)},
        {u"amsi_enabled", offsetof(fmon_info, amsi_enabled)}},
       [](void* r) { return cfg_get_fmon_info(static_cast<fmon_info*>(r), 0); },
       {}},
      {"fmon_info_advanced", kFmon, sizeof(fmon_info_advanced), fmon_advanced,
       [](void* r) { return cfg_get_fmon_info_advanced(static_cast<fmon_info_advanced*>(r), 0); },
       [](const void* r) { return cfg_set_fmon_info_advanced(static_cast<const fmon_info_advanced*>(r)); }},
      {"general_info",
       kAv,
       sizeof(general_info),
       {{u"enabled", offsetof(general_info, av_enabled)},
        {u"lastscantime", offsetof(general_info, last_scan_time)}},
       [](void* r) { return cfg_get_general_info(static_cast<general_info*>(r)); },
       [](const void* r) { return cfg_set_general_info(static_cast<const general_info*>(r)); }},
      {"sandbox_settings",
       kSandbox,
       sizeof(sandbox_settings),
       {{u"use_sandbox_signatures", offsetof(sandbox_settings, use_sandbox_signatures)}},
       [](void* r) {
         auto* record = static_cast<sandbox_settings*>(r);
         return cfg_get_sandbox_settings(record, 1) & cfg_get_sandbox_settings(record, 0);
       },
       [](const void* r) { return cfg_set_sandbox_settings(static_cast<const sandbox_settings*>(r)); }},
      {"exchange_server_settings",
       kExchange,
       sizeof(exchange_server_settings),
       {{u"integrate", offsetof(exchange_server_settings, integrate)},
        {u"action", offsetof(exchange_server_settings, action)}},
       [](void* r) { return cfg_get_exchange_server_settings(static_cast<exchange_server_settings*>(r)); },
       [](const void* r) {
         return cfg_set_exchange_server_settings(static_cast<const exchange_server_settings*>(r));
       }},
      {"update_settings",
       kUpdate,
       sizeof(update_settings),
       {{u"use_custom_server", offsetof(update_settings, use_custom_server)},
        {u"port", offsetof(update_settings, port)}},
       [](void* r) { return cfg_get_update_settings(static_cast<update_settings*>(r)); },
       {}},
  };
}

class KxRecordsTest : public MachineTest {};

TEST_F(KxRecordsTest, GettersDeliverTheRegistryValuesAndSettersWriteThemBack) {
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.record);
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      SetDword(c.key, c.fields[i].value_name, static_cast<std::uint32_t>(0x1000 + i));
    }
    std::vector<unsigned char> record(c.size, 0);
    ASSERT_TRUE(c.get(record.data()) & 1);
    std::vector<unsigned char> expected(c.size, 0);
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      const auto value = static_cast<std::uint32_t>(0x1000 + i);
      std::memcpy(expected.data() + c.fields[i].offset, &value, sizeof(value));
    }
    EXPECT_EQ(record, expected) << "only the listed fields are filled";

    if (!c.set) continue;
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      const auto value = static_cast<std::uint32_t>(0xABC00 + i);
      std::memcpy(record.data() + c.fields[i].offset, &value, sizeof(value));
    }
    ASSERT_TRUE(c.set(record.data()) & 1);
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(Dword(c.key, c.fields[i].value_name), 0xABC00 + i) << U8(c.fields[i].value_name);
    }
    std::vector<unsigned char> again(c.size, 0);
    ASSERT_TRUE(c.get(again.data()) & 1);
    EXPECT_EQ(again, record);
  }
}

TEST_F(KxRecordsTest, MissingKeyDeliversNothingAndMissingValueLeavesZero) {
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.record);
    std::vector<unsigned char> record(c.size, 0);
    EXPECT_FALSE(c.get(record.data()) & 1);
    EXPECT_EQ(record, std::vector<unsigned char>(c.size, 0));
  }
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.record);
    SetDword(c.key, c.fields.back().value_name, 77);
    std::vector<unsigned char> record(c.size, 0);
    ASSERT_TRUE(c.get(record.data()) & 1);
    for (const RecordField& field : c.fields) {
      if (field.value_name != c.fields.back().value_name) {
        EXPECT_EQ(FieldAt(record, field.offset), 0u) << U8(field.value_name);
      }
    }
  }
}

TEST_F(KxRecordsTest, SettersCreateTheirKeyButExchangeRefusesWithoutTheComponent) {
  general_info general{};
  general.av_enabled = 1;
  ASSERT_TRUE(cfg_set_general_info(&general) & 1);
  EXPECT_EQ(Dword(kAv, u"enabled"), 1u);

  exchange_server_settings exchange{1, 5};
  EXPECT_FALSE(cfg_set_exchange_server_settings(&exchange) & 1);
  EXPECT_FALSE(KeyExists(kExchange));

  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_EXCHANGE]\n");
  EXPECT_TRUE(cfg_set_exchange_server_settings(&exchange) & 1);
  EXPECT_EQ(Dword(kExchange, u"action"), 5u);
}

TEST_F(KxRecordsTest, RegmonFlagUpdateServerAndSandboxRelease) {
  std::uint32_t popup = 0;
  EXPECT_FALSE(cfg_get_regmon_info(&popup) & 1);
  ASSERT_TRUE(cfg_set_regmon_info(1) & 1);
  EXPECT_EQ(Dword(kRegmon, u"show_popup"), 1u);
  ASSERT_TRUE(cfg_get_regmon_info(&popup) & 1);
  EXPECT_EQ(popup, 1u);

  const std::u16string long_server(1500, u'h');
  {
    OpenedKey key(kUpdate, true);
    ASSERT_TRUE(reg_setstringW(key.key, Kx(u"server"), Kx(long_server)) & 1);
  }
  update_settings update{};
  ASSERT_TRUE(cfg_get_update_settings(&update) & 1);
  EXPECT_EQ(Text(update.server), long_server.substr(0, 1023));

  sandbox_settings sandbox{};
  cfg_free_sandbox_settings(&sandbox);
  ASSERT_TRUE(cfg_set_sandbox_settings(&sandbox) & 1);
  ASSERT_TRUE(cfg_get_sandbox_settings(&sandbox, 1) & 1);
  cfg_free_sandbox_settings(&sandbox);
}

// ---- Registry helpers ----------------------------------------------------

class KxRegistryTest : public MachineTest {};

TEST_F(KxRegistryTest, DwordReadsShortValuesOfAnyTypeAndLeavesTheValueOnFailure) {
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Scratch]\n"
      "\"two\"=hex:34,12\n"
      "\"eight\"=hex(b):01,00,00,00,00,00,00,00\n");
  OpenedKey key(kScratch);
  ASSERT_NE(key.key, nullptr);
  std::uint32_t value = 99;
  ASSERT_TRUE(reg_getDWORDW(key.key, Kx(u"two"), &value) & 1);
  EXPECT_EQ(value, 0x1234u);
  value = 99;
  EXPECT_FALSE(reg_getDWORDW(key.key, Kx(u"eight"), &value) & 1);
  EXPECT_FALSE(reg_getDWORDW(key.key, Kx(u"missing"), &value) & 1);
  EXPECT_EQ(value, 99u);
  EXPECT_EQ(reg_openkeyW(KX_HKEY_LOCAL_MACHINE, Kx(u"software\\Vellmar\\absent")), nullptr);
}

TEST_F(KxRegistryTest, StringsAndSubkeyNames) {
  OpenedKey key(kScratch, true);
  ASSERT_TRUE(reg_setstringW(key.key, Kx(u"name"), Kx(u"caf\u00e9 \U0001F600")) & 1);
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(tvx::reg::QueryValue(key.key, u"name", &type, nullptr, &size), tvx::reg::kOk);
  EXPECT_EQ(type, tvx::reg::kTypeSz);
  EXPECT_EQ(size, 8u * 2) << "stored with its terminator";
  kx_char* text = nullptr;
  ASSERT_TRUE(reg_getstringW(key.key, Kx(u"name"), &text, 0) & 1);
  EXPECT_EQ(Text(text), u"caf\u00e9 \U0001F600");
  reg_free(text);
  // Around the length read in one query (256 bytes with the terminator).
  for (const std::size_t length : {0, 127, 128, 129, 5000}) {
    std::u16string long_text(length, u'x');
    for (std::size_t i = 0; i < length; ++i) long_text[i] = static_cast<char16_t>(u'a' + i % 26);
    ASSERT_TRUE(reg_setstringW(key.key, Kx(u"long"), Kx(long_text)) & 1);
    ASSERT_TRUE(reg_getstringW(key.key, Kx(u"long"), &text, 0) & 1) << length;
    EXPECT_EQ(Text(text), long_text) << length;
    reg_free(text);
  }
  ASSERT_TRUE(reg_removevalueW(key.key, Kx(u"name")) & 1);
  EXPECT_FALSE(reg_getstringW(key.key, Kx(u"name"), &text, 0) & 1);

  reg_closekeyW(reg_createkeyW(key.key, Kx(u"a")));
  reg_closekeyW(reg_createkeyW(key.key, Kx(std::u16string(40, u'b'))));
  kx_char name[16];
  EXPECT_EQ(reg_getsubkeynamebyindexW(key.key, 0, name, 16), 0);
  EXPECT_EQ(Text(name), u"a");
  EXPECT_EQ(reg_getsubkeynamebyindexW(key.key, 1, name, 16), 234);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(reg_getsubkeynamebyindexW(key.key, 2, name, 16), 259);
}

TEST_F(KxRegistryTest, ProtectedStringIsEncryptedAtRestAndReadBackAsGiven) {
  const std::u16string secret = u"s3cr\u00e9t p\u00e4ss";
  OpenedKey key(kScratch, true);
  ASSERT_TRUE(reg_setstring_encW(key.key, Kx(u"password"), Kx(secret)) & 1);

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(tvx::reg::QueryValue(key.key, u"password", &type, nullptr, &size), tvx::reg::kOk);
  std::vector<unsigned char> raw(size);
  ASSERT_EQ(tvx::reg::QueryValue(key.key, u"password", &type, raw.data(), &size), tvx::reg::kOk);
  EXPECT_EQ(type, tvx::reg::kTypeBinary);
  const auto* plain = reinterpret_cast<const unsigned char*>(secret.data());
  EXPECT_EQ(std::search(raw.begin(), raw.end(), plain, plain + secret.size() * 2), raw.end());
  if (MachineIsStore()) {
    EXPECT_FALSE(KeyExists(u"SOFTWARE\\Trevaux\\MachineKey"))
        << "the key that seals it is kept out of the store";
  }

  kx_char* text = nullptr;
  ASSERT_TRUE(reg_getstringW(key.key, Kx(u"password"), &text, 0) & 1);
  EXPECT_EQ(Text(text), secret);
  reg_free(text);

  // A changed byte is not silently accepted.
  raw.back() ^= 1;
  ASSERT_EQ(tvx::reg::SetValue(key.key, u"password", type, raw.data(), size), tvx::reg::kOk);
  EXPECT_FALSE(reg_getstringW(key.key, Kx(u"password"), &text, 0) & 1);

  // An empty text round-trips too.
  ASSERT_TRUE(reg_setstring_encW(key.key, Kx(u"empty"), Kx(u"")) & 1);
  ASSERT_TRUE(reg_getstringW(key.key, Kx(u"empty"), &text, 0) & 1);
  EXPECT_EQ(Text(text), u"");
  reg_free(text);
}

// ---- Platform queries ----------------------------------------------------

TEST_F(KxRegistryTest, EmulationKnobsAndTaskRuns) {
  EXPECT_TRUE(is64Bit() & 1);
  EXPECT_TRUE(os_support_WSC() & 1);
  EXPECT_TRUE(os_is_windows_Vista() & 1);
  EXPECT_FALSE(IsComponentInstalled(16) & 1);
  EXPECT_EQ(cfg_moderate_av_wf_configuration(), 0);
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation]\n"
      "\"os_support_WSC\"=dword:00000000\n"
      "\"os_is_windows_Vista\"=dword:00000000\n"
      "\"moderate_av_wf_result\"=dword:00000003\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\Components]\n"
      "\"16\"=dword:00000001\n"
      "\"17\"=dword:00000000\n");
  EXPECT_FALSE(os_support_WSC() & 1);
  EXPECT_FALSE(os_is_windows_Vista() & 1);
  EXPECT_TRUE(IsComponentInstalled(16) & 1);
  EXPECT_FALSE(IsComponentInstalled(17) & 1);
  EXPECT_EQ(cfg_moderate_av_wf_configuration(), 3);

  const std::u16string runs = u"SOFTWARE\\Trevaux\\Emulation\\TaskRuns";
  EXPECT_TRUE(sch_run_task_admin(2, Kx(u"first")) & 1);
  EXPECT_TRUE(sch_run_task_admin(5, Kx(u"update.example:8080")) & 1);
  EXPECT_EQ(Dword(runs, u"count"), 2u);
  EXPECT_EQ(Dword(runs, u"last_kind"), 5u);
  EXPECT_EQ(String(runs, u"last_text"), u"update.example:8080");
}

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

// ---- Encryption ----------------------------------------------------------

class KxCryptoTest : public testing::Test {
 protected:
  static std::vector<uint8_t> Encrypt(const std::string& plain, const char16_t* pass_phrase) {
    std::vector<uint8_t> out(1024);
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(encrypt_buffer(reinterpret_cast<const uint8_t*>(plain.data()),
                             static_cast<uint32_t>(plain.size()), out.data(), &length, Kx(pass_phrase)),
              0);
    out.resize(length);
    return out;
  }
  static std::optional<std::string> Decrypt(const std::vector<uint8_t>& sealed, const char16_t* pass_phrase) {
    std::vector<uint8_t> out(1024);
    uint32_t length = static_cast<uint32_t>(out.size());
    if (decrypt_buffer(sealed.data(), static_cast<uint32_t>(sealed.size()), out.data(), &length,
                       Kx(pass_phrase)) != 0) {
      return std::nullopt;
    }
    return std::string(out.begin(), out.begin() + length);
  }
};

TEST_F(KxCryptoTest, RoundTripWithHeaderAndFreshSalt) {
  const std::vector<uint8_t> sealed = Encrypt("user@example", u"pass phrase");
  ASSERT_EQ(sealed.size(), 6u + 16 + 12 + 12 + 16);
  EXPECT_EQ(sealed[0], 1);
  EXPECT_EQ(sealed[1], 1);
  EXPECT_EQ((sealed[2] << 24 | sealed[3] << 16 | sealed[4] << 8 | sealed[5]), 600000);
  EXPECT_EQ(Decrypt(sealed, u"pass phrase"), "user@example");
  EXPECT_NE(Encrypt("user@example", u"pass phrase"), sealed) << "salt and nonce are fresh";

  // No pass phrase is the empty one.
  const std::vector<uint8_t> unprotected = Encrypt("", nullptr);
  EXPECT_EQ(Decrypt(unprotected, u""), "");
}

TEST_F(KxCryptoTest, WrongPassPhraseAndChangedBytesFail) {
  std::vector<uint8_t> sealed = Encrypt("secret", u"right");
  EXPECT_EQ(Decrypt(sealed, u"wrong"), std::nullopt);
  EXPECT_EQ(Decrypt(sealed, nullptr), std::nullopt);
  // Header, salt, nonce, ciphertext, tag.
  for (const std::size_t position : {std::size_t{1}, std::size_t{5}, std::size_t{10}, std::size_t{30},
                                     std::size_t{36}, sealed.size() - 1}) {
    std::vector<uint8_t> changed = sealed;
    changed[position] ^= 0x01;
    EXPECT_EQ(Decrypt(changed, u"right"), std::nullopt) << "byte " << position;
  }
  std::vector<uint8_t> shortened(sealed.begin(), sealed.end() - 1);
  EXPECT_EQ(Decrypt(shortened, u"right"), std::nullopt);
  std::vector<uint8_t> weak = sealed;
  weak[2] = weak[3] = 0;
  weak[4] = 0x03;  // 1000 iterations
  EXPECT_EQ(Decrypt(weak, u"right"), std::nullopt);
}

TEST_F(KxCryptoTest, OutputMustFit) {
  const std::string plain(100, 'x');
  std::vector<uint8_t> out(149);
  uint32_t length = static_cast<uint32_t>(out.size());
  EXPECT_NE(
      encrypt_buffer(reinterpret_cast<const uint8_t*>(plain.data()), 100, out.data(), &length, Kx(u"p")), 0);
  EXPECT_EQ(length, 149u);
  out.resize(150);
  length = 150;
  ASSERT_EQ(
      encrypt_buffer(reinterpret_cast<const uint8_t*>(plain.data()), 100, out.data(), &length, Kx(u"p")), 0);
  EXPECT_EQ(length, 150u);
  std::vector<uint8_t> back(99);
  uint32_t back_length = 99;
  EXPECT_NE(decrypt_buffer(out.data(), length, back.data(), &back_length, Kx(u"p")), 0);
}

}  // namespace

namespace {

// The salt follows the six header bytes, the nonce the salt.
std::vector<uint8_t> SaltOf(const std::vector<uint8_t>& sealed) {
  return {sealed.begin() + 6, sealed.begin() + 6 + 16};
}
std::vector<uint8_t> NonceOf(const std::vector<uint8_t>& sealed) {
  return {sealed.begin() + 6 + 16, sealed.begin() + 6 + 16 + 12};
}

class KxCryptoSessionTest : public MachineTest {
 protected:
  static std::vector<uint8_t> Encrypt(const std::string& plain, const char16_t* pass_phrase) {
    std::vector<uint8_t> out(1024);
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(encrypt_buffer(reinterpret_cast<const uint8_t*>(plain.data()),
                             static_cast<uint32_t>(plain.size()), out.data(), &length, Kx(pass_phrase)),
              0);
    out.resize(length);
    return out;
  }
  static std::optional<std::string> Decrypt(const std::vector<uint8_t>& sealed, const char16_t* pass_phrase) {
    std::vector<uint8_t> out(1024);
    uint32_t length = static_cast<uint32_t>(out.size());
    if (decrypt_buffer(sealed.data(), static_cast<uint32_t>(sealed.size()), out.data(), &length,
                       Kx(pass_phrase)) != 0) {
      return std::nullopt;
    }
    return std::string(out.begin(), out.begin() + length);
  }
};

TEST_F(KxCryptoSessionTest, ValuesOfOneLogSessionShareOneDerivation) {
  kx_log log = log_initialize(Kx(u"KX_CONFIGD"));
  ASSERT_NE(log, nullptr);
  const std::vector<uint8_t> name = Encrypt("name", u"first");
  const std::vector<uint8_t> pass = Encrypt("pass", u"first");
  const std::vector<uint8_t> other = Encrypt("pass", u"second");
  const std::vector<uint8_t> empty = Encrypt("pass", nullptr);
  log_deinitialize(log);
  const std::vector<uint8_t> after = Encrypt("name", u"first");
  const std::vector<uint8_t> after_again = Encrypt("name", u"first");

  EXPECT_EQ(SaltOf(name), SaltOf(pass));
  EXPECT_NE(NonceOf(name), NonceOf(pass));
  // Another pass phrase derives its own key; the session's end forgets the
  // key, and without a session every value derives afresh.
  for (const auto* sealed : {&other, &empty, &after, &after_again}) EXPECT_NE(SaltOf(*sealed), SaltOf(name));
  EXPECT_NE(SaltOf(after), SaltOf(after_again));
  EXPECT_EQ(Decrypt(name, u"first"), "name");
  EXPECT_EQ(Decrypt(pass, u"first"), "pass");
  EXPECT_EQ(Decrypt(pass, u"second"), std::nullopt);
  EXPECT_EQ(Decrypt(other, u"second"), "pass");
  EXPECT_EQ(Decrypt(empty, u""), "pass");
  EXPECT_EQ(Decrypt(after, u"first"), "name");
}

TEST_F(KxCryptoSessionTest, ValuesOfTheEarlierFormatStillDecrypt) {
  const std::string fixture = ReadFile(std::filesystem::path(TVX_FIXTURES_DIR) / "encrypted_values.txt");
  std::size_t values = 0;
  std::size_t at = 0;
  while (at < fixture.size()) {
    std::size_t end = fixture.find('\n', at);
    if (end == std::string::npos) end = fixture.size();
    const std::string line = fixture.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t first_tab = line.find('\t');
    const std::size_t second_tab = line.find('\t', first_tab + 1);
    ASSERT_NE(second_tab, std::string::npos) << line;
    const std::u16string pass_phrase = U16(line.substr(0, first_tab));
    const std::string plain = line.substr(first_tab + 1, second_tab - first_tab - 1);
    const std::string hex = line.substr(second_tab + 1 + std::string("EncX ").size());
    std::vector<uint8_t> sealed;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      sealed.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    EXPECT_EQ(Decrypt(sealed, pass_phrase.c_str()), plain) << line;
    ++values;
  }
  EXPECT_GT(values, 0u);
}

}  // namespace
