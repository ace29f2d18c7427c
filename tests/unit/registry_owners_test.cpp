// The owning key and the walks over a key's values and subkeys that the
// registry interface gives its callers.
#include <gtest/gtest.h>
#include <tvx/registry.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/machine_fixture.h"

namespace reg = tvx::reg;

namespace {

// Checks the owning key handle and the two iterators of the registry interface against keys that
// each test first writes as .reg text. Ownership is followed through failed opens, a move
// construction, a move assignment and a reset. The value walk is compared with a plain index loop
// over the raw enumeration calls, once with data and once with names only. The last test deletes a
// key under an open handle and expects both walks to end with an error, which only their status
// can show.
constexpr const char16_t* kOwners = u"software\\Vellmar\\Owners";

class RegistryOwnersTest : public tvx::test::MachineTest {};

TEST_F(RegistryOwnersTest, AnOwnerClosesItsKeyAndAFailedOpenLeavesItAsItWas) {
  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Owners]\n\"a\"=dword:00000001\n");
  reg::ScopedKey key;
  ASSERT_EQ(reg::OpenKey(reg::LocalMachine(), kOwners, reg::kKeyRead, &key), reg::kOk);
  const reg::Key opened = key.get();
  // Both failing calls get the address of an owner that already holds a key. They may write to it
  // only on success; closing or clearing it beforehand would lose the open key.
  EXPECT_EQ(reg::OpenKey(reg::LocalMachine(), u"software\\Vellmar\\Absent", reg::kKeyRead, &key),
            reg::kFileNotFound);
  EXPECT_NE(reg::CreateKey(reg::LocalMachine(), u"\\refused", reg::kKeyWrite, &key), reg::kOk);
  EXPECT_EQ(key.get(), opened);

  reg::ScopedKey moved(std::move(key));
  // The source of a move must end up empty, or two owners would close the same key.
  EXPECT_FALSE(key);
  EXPECT_EQ(moved.get(), opened);
  reg::ScopedKey assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_EQ(assigned.get(), opened);
  // A size query without a data buffer is enough to show that the key is still open after passing
  // through two moves.
  std::uint32_t size = 0;
  EXPECT_EQ(reg::QueryValue(assigned.get(), u"a", nullptr, nullptr, &size), reg::kOk);

  // A root may be held too; letting it go leaves it open.
  reg::ScopedKey root(reg::LocalMachine());
  root.reset();
  reg::ScopedKey again;
  EXPECT_EQ(reg::OpenKey(reg::LocalMachine(), kOwners, reg::kKeyRead, &again), reg::kOk);
}

TEST_F(RegistryOwnersTest, WalksGiveEveryValueAndSubkeyAsTheRegistryHoldsThem) {
  // A name longer than the walk's first name buffer, empty data, the default
  // value and a value too long for a small buffer.
  const std::string long_name(300, 'n');
  const std::string long_data(5000, 'd');
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Owners]\n"
      "\"a\"=dword:00000007\n"
      "\"" +
      long_name +
      "\"=\"text\"\n"
      "\"empty\"=hex:\n"
      "@=\"default\"\n"
      "\"long\"=\"" +
      long_data +
      "\"\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Owners\\one]\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Owners\\Two]\n");
  reg::ScopedKey key;
  ASSERT_EQ(reg::OpenKey(reg::LocalMachine(), kOwners, reg::kKeyRead, &key), reg::kOk);

  std::map<std::u16string, std::pair<std::uint32_t, std::vector<unsigned char>>> expected;
  // The reference walk knows no count: the index rises from 0 until kNoMoreItems, and another
  // status than kOk ends the test.
  for (std::uint32_t index = 0;; ++index) {
    std::vector<char16_t> name(reg::kMaxValueNameChars + 1);
    // Goes in as the buffer's capacity, terminator included, and comes back as the length of the
    // name, which is how the string below uses it.
    std::uint32_t chars = static_cast<std::uint32_t>(name.size());
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    const long status = reg::EnumValue(key.get(), index, name.data(), &chars, &type, nullptr, &size);
    if (status == reg::kNoMoreItems) break;
    ASSERT_EQ(status, reg::kOk);
    const std::u16string value_name(name.data(), chars);
    std::vector<unsigned char> data(size);
    ASSERT_EQ(reg::QueryValue(key.get(), value_name.c_str(), &type, data.data(), &size), reg::kOk);
    expected[value_name] = {type, data};
  }
  ASSERT_EQ(expected.size(), 5u);

  for (const auto read : {reg::ValueIterator::Read::kNamesAndData, reg::ValueIterator::Read::kNamesOnly}) {
    SCOPED_TRACE(read == reg::ValueIterator::Read::kNamesOnly ? "names only" : "names and data");
    std::map<std::u16string, std::pair<std::uint32_t, std::vector<unsigned char>>> walked;
    reg::ValueIterator values(key.get(), read);
    while (values.Next()) {
      const auto& [type, data] = expected[std::u16string(values.Name())];
      EXPECT_EQ(values.Size(), data.size());
      // A names-only walk has no data to compare, so the reference data is put in its place and
      // the whole maps can still be compared. That Data() is empty in this mode is checked
      // separately below.
      walked[std::u16string(values.Name())] = {
          values.Type(), read == reg::ValueIterator::Read::kNamesOnly ? data : values.Data()};
      EXPECT_TRUE(read == reg::ValueIterator::Read::kNamesAndData || values.Data().empty());
      EXPECT_EQ(values.Type(), type);
    }
    // Next() returns false at the end and on an error alike; kOk tells that the walk was complete.
    EXPECT_EQ(values.Status(), reg::kOk);
    EXPECT_FALSE(values.Next());
    EXPECT_EQ(walked, expected);
  }

  std::set<std::u16string> subkeys;
  reg::SubkeyIterator names(key.get());
  while (names.Next()) subkeys.emplace(names.Name());
  EXPECT_EQ(names.Status(), reg::kOk);
  EXPECT_EQ(subkeys, (std::set<std::u16string>{u"one", u"Two"}));
}

TEST_F(RegistryOwnersTest, AWalkOverADeletedKeyStopsWithTheError) {
  ApplyReg(
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Owners\\gone]\n\"a\"=dword:00000001\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Owners\\gone\\below]\n");
  reg::ScopedKey gone;
  ASSERT_EQ(reg::OpenKey(reg::LocalMachine(), u"software\\Vellmar\\Owners\\gone", reg::kKeyRead, &gone),
            reg::kOk);
  // The tree is removed by its path while the handle to it stays open, so both walks start on a
  // key that no longer exists.
  ASSERT_EQ(reg::DeleteKeyTree(reg::LocalMachine(), u"software\\Vellmar\\Owners\\gone"), reg::kOk);
  reg::ValueIterator values(gone.get());
  EXPECT_FALSE(values.Next());
  EXPECT_NE(values.Status(), reg::kOk);
  reg::SubkeyIterator subkeys(gone.get());
  EXPECT_FALSE(subkeys.Next());
  EXPECT_NE(subkeys.Status(), reg::kOk);
}

}  // namespace
