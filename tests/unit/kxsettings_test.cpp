// The stand-in settings library: its records and registry helpers, kept in
// the registry (the machine store, or the system registry on Windows).
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <tvx/registry.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "unit/kxsettings_support.h"

namespace {

using namespace tvx::test::kx;
using tvx::test::MachineIsStore;
using tvx::test::MachineTest;
using tvx::test::U8;

// Reads four bytes of a record kept as raw bytes; offset + 4 must not go beyond its end.
std::uint32_t FieldAt(const std::vector<unsigned char>& record, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, record.data() + offset, sizeof(value));
  return value;
}

// ---- Records -------------------------------------------------------------

struct RecordField {
  const char16_t* value_name;
  // In bytes from the start of the record. The tests read and write four bytes there, so a listed
  // field has to be 32 bits wide.
  std::size_t offset;
};

// Describes a record as plain bytes with named offsets, so that one test body can serve records of
// different types. To cover another record, add an entry to RecordCases.
struct RecordCase {
  const char* record;
  std::u16string key;
  // The whole structure, including padding and fields that are not listed, which the tests expect
  // to stay zero.
  std::size_t size;
  // The last field has a special part: the test for missing values stores that one alone to bring
  // the key into being.
  std::vector<RecordField> fields;
  // The pointer must lead to at least size bytes, since the lambdas cast it to the record's type.
  std::function<kx_bool(void*)> get;
  std::function<kx_bool(const void*)> set;  // empty: the record is never stored
};

std::vector<RecordCase> RecordCases() {
  // Shared by both advanced records. The offsets are those of av_info_advanced, so using them for
  // fmon_info_advanced requires that record to begin with the same six fields in the same places.
  const std::vector<RecordField> advanced = {
      {u"ScanCompressedFile", offsetof(av_info_advanced, scan_compressed)},
      {u"CompressedFileSizeLimit", offsetof(av_info_advanced, compressed_size_limit)},
      {u"GraywareMask", offsetof(av_info_advanced, grayware_mask)},
      {u"HeuristicScanLevel", offsetof(av_info_advanced, heuristic_level)},
      {u"HeuristicScanningAction", offsetof(av_info_advanced, heuristic_action)},
      {u"UseExtremeDB", offsetof(av_info_advanced, use_extreme_db)},
  };
  std::vector<RecordField> fmon_advanced = advanced;
  // The one field that only the real-time record has, so its offset comes from that record's own
  // type.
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
         // The getter is run with both values of its second argument. A single & evaluates both
         // calls, where && could stop after the first, and the lowest bit of the result is set
         // only if both succeeded.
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

// Carries each record once round: registry to record, changed record to registry, and registry to
// a fresh record again.
TEST_F(KxRecordsTest, GettersDeliverTheRegistryValuesAndSettersWriteThemBack) {
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.record);
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      // Each field gets a number of its own, 0x1000, 0x1001 and so on, so that two fields swapped
      // by the library are noticed.
      SetDword(c.key, c.fields[i].value_name, static_cast<std::uint32_t>(0x1000 + i));
    }
    std::vector<unsigned char> record(c.size, 0);
    ASSERT_TRUE(c.get(record.data()) & 1);
    // Built from zeros and the listed offsets alone. Comparing all the bytes shows a missing value
    // as well as a write to a place that is not listed.
    std::vector<unsigned char> expected(c.size, 0);
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      const auto value = static_cast<std::uint32_t>(0x1000 + i);
      std::memcpy(expected.data() + c.fields[i].offset, &value, sizeof(value));
    }
    EXPECT_EQ(record, expected) << "only the listed fields are filled";

    // Records without a setter end here; an empty std::function tests as false.
    if (!c.set) continue;
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      // Different from the numbers read before, so a setter that does nothing cannot pass. 0xABC00
      // also needs more than 16 bits, which would reveal a value cut short on the way.
      const auto value = static_cast<std::uint32_t>(0xABC00 + i);
      std::memcpy(record.data() + c.fields[i].offset, &value, sizeof(value));
    }
    ASSERT_TRUE(c.set(record.data()) & 1);
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(Dword(c.key, c.fields[i].value_name), 0xABC00 + i) << U8(c.fields[i].value_name);
    }
    // Read into a new zeroed record, so that nothing left over from the earlier read can hide a
    // field that was not delivered.
    std::vector<unsigned char> again(c.size, 0);
    ASSERT_TRUE(c.get(again.data()) & 1);
    EXPECT_EQ(again, record);
  }
}

TEST_F(KxRecordsTest, MissingKeyDeliversNothingAndMissingValueLeavesZero) {
  // Runs through every record before the next loop creates any key. Several records share KX_AV or
  // KX_FMON, so in a single loop the key made for one would already exist for the next.
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.record);
    std::vector<unsigned char> record(c.size, 0);
    EXPECT_FALSE(c.get(record.data()) & 1);
    EXPECT_EQ(record, std::vector<unsigned char>(c.size, 0));
  }
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.record);
    // A single value is enough to bring the key into being; the getter then has to succeed
    // although the others are missing.
    SetDword(c.key, c.fields.back().value_name, 77);
    std::vector<unsigned char> record(c.size, 0);
    ASSERT_TRUE(c.get(record.data()) & 1);
    for (const RecordField& field : c.fields) {
      // Compares pointers and not texts. That works because both names come from the same entry of
      // the table.
      if (field.value_name != c.fields.back().value_name) {
        EXPECT_EQ(FieldAt(record, field.offset), 0u) << U8(field.value_name);
      }
    }
  }
}

TEST_F(KxRecordsTest, SettersCreateTheirKeyButExchangeRefusesWithoutTheComponent) {
  general_info general{};
  general.av_enabled = 1;
  // Nothing in this test has created KX_AV before, so a success that can be read back shows that
  // the setter makes the key itself.
  ASSERT_TRUE(cfg_set_general_info(&general) & 1);
  EXPECT_EQ(Dword(kAv, u"enabled"), 1u);

  exchange_server_settings exchange{1, 5};
  EXPECT_FALSE(cfg_set_exchange_server_settings(&exchange) & 1);
  // The refusal must also leave no empty key behind, for the key's mere existence is what makes
  // the component count as present.
  EXPECT_FALSE(KeyExists(kExchange));

  // The key alone, without any values, is enough to lift the refusal.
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

  // Longer than the server field holds. Of 1500 characters the first 1023 are expected, so a long
  // name is cut and not refused.
  const std::u16string long_server(1500, u'h');
  {
    // The inner block closes the key before the settings are read through the library.
    OpenedKey key(kUpdate, true);
    ASSERT_TRUE(reg_setstringW(key.key, Kx(u"server"), Kx(long_server)) & 1);
  }
  update_settings update{};
  ASSERT_TRUE(cfg_get_update_settings(&update) & 1);
  EXPECT_EQ(Text(update.server), long_server.substr(0, 1023));

  sandbox_settings sandbox{};
  // Releasing must accept a zeroed record that was never loaded, as here, as well as one filled by
  // the getter, as at the end of the test.
  cfg_free_sandbox_settings(&sandbox);
  ASSERT_TRUE(cfg_set_sandbox_settings(&sandbox) & 1);
  ASSERT_TRUE(cfg_get_sandbox_settings(&sandbox, 1) & 1);
  cfg_free_sandbox_settings(&sandbox);
}

// ---- Registry helpers ----------------------------------------------------

class KxRegistryTest : public MachineTest {};

// The two bytes 34,12 are read as little endian and widened to 0x1234. Eight bytes are refused,
// even though the number stored in them is 1 and would fit.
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
  // One check serves both failed reads above: neither the value that is too long nor the missing
  // one may touch the output.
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
  // Asks for the size first, with no buffer, and then reads exactly that many bytes.
  ASSERT_EQ(tvx::reg::QueryValue(key.key, u"password", &type, nullptr, &size), tvx::reg::kOk);
  std::vector<unsigned char> raw(size);
  ASSERT_EQ(tvx::reg::QueryValue(key.key, u"password", &type, raw.data(), &size), tvx::reg::kOk);
  EXPECT_EQ(type, tvx::reg::kTypeBinary);
  const auto* plain = reinterpret_cast<const unsigned char*>(secret.data());
  // Searches the stored bytes for the text as it lies in memory, two bytes to a character and
  // without terminator. Reaching the end means that it occurs nowhere in them.
  EXPECT_EQ(std::search(raw.begin(), raw.end(), plain, plain + secret.size() * 2), raw.end());
  if (MachineIsStore()) {
    EXPECT_FALSE(KeyExists(u"SOFTWARE\\Trevaux\\MachineKey"))
        << "the key that seals it is kept out of the store";
  }

  kx_char* text = nullptr;
  // The ordinary string reader is used, with no call of its own for protected values. It has to
  // recognise the stored form and decrypt it.
  ASSERT_TRUE(reg_getstringW(key.key, Kx(u"password"), &text, 0) & 1);
  EXPECT_EQ(Text(text), secret);
  reg_free(text);

  // A changed byte is not silently accepted.
  raw.back() ^= 1;
  // Written back with its old type and size, so the one flipped bit is the only reason left for
  // the read to fail.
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
  // First the answers given while no emulation key exists, then the same questions after the
  // registry text below has turned each of them round.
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
  // A component listed with 0 counts as not installed, just like one that is not listed at all.
  EXPECT_FALSE(IsComponentInstalled(17) & 1);
  EXPECT_EQ(cfg_moderate_av_wf_configuration(), 3);

  const std::u16string runs = u"SOFTWARE\\Trevaux\\Emulation\\TaskRuns";
  EXPECT_TRUE(sch_run_task_admin(2, Kx(u"first")) & 1);
  EXPECT_TRUE(sch_run_task_admin(5, Kx(u"update.example:8080")) & 1);
  // The count goes up with each run, while kind and text keep only the latest.
  EXPECT_EQ(Dword(runs, u"count"), 2u);
  EXPECT_EQ(Dword(runs, u"last_kind"), 5u);
  EXPECT_EQ(String(runs, u"last_text"), u"update.example:8080");
}

}  // namespace
