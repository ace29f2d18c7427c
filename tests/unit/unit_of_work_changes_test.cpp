// The net change set of a unit of work: writes that cancel out, or that
// write what is there, are no change; what is left is exactly the difference
// between the machine as found and as left, and committing it leaves the
// machine as the unit of work saw it.
#include <gtest/gtest.h>
#include <tvx/registry.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/machine_fixture.h"

namespace {

using namespace tvx::reg;

constexpr char kMachine[] =
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Net]\n"
    "\"a\"=dword:00000001\n"
    "\"b\"=\"text\"\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Net\\one]\n"
    "\"v\"=dword:00000003\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Net\\one\\inner]\n"
    "\"w\"=dword:00000005\n";

class UnitOfWorkChangesTest : public tvx::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ApplyReg(kMachine);
  }
};

ScopedKey Create(const char16_t* path) {
  ScopedKey key;
  EXPECT_EQ(CreateKey(LocalMachine(), path, kKeyRead | kKeyWrite, &key), kOk) << tvx::test::U8(path);
  return key;
}

void SetDword(const char16_t* path, const char16_t* name, std::uint32_t value) {
  const ScopedKey key = Create(path);
  ASSERT_EQ(SetValue(key.get(), name, kTypeDword, &value, sizeof value), kOk);
}

void SetText(const char16_t* path, const char16_t* name, const std::u16string& text) {
  const ScopedKey key = Create(path);
  ASSERT_EQ(SetValue(key.get(), name, kTypeSz, text.c_str(),
                     static_cast<std::uint32_t>((text.size() + 1) * sizeof(char16_t))),
            kOk);
}

// Deletes (the second time round there may be nothing left to delete).
void Delete(const char16_t* path, const char16_t* name) {
  const ScopedKey key = Create(path);
  const long result = DeleteValue(key.get(), name);
  EXPECT_TRUE(result == kOk || result == kFileNotFound) << result;
}

void DeleteTree(const char16_t* path) {
  const long result = DeleteKeyTree(LocalMachine(), path);
  EXPECT_TRUE(result == kOk || result == kFileNotFound) << result;
}

// One change as text: "set PATH NAME", "delete PATH NAME", "create PATH",
// "remove PATH"; a value's old and new DWORD where there are.
// Key names are spelled as the registry spells the keys it has (the case
// of SOFTWARE differs between registries): compared in lower case.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

std::string Describe(const Change& change) {
  const std::string path = Lower(tvx::test::U8(change.path));
  const auto dword = [](const std::vector<unsigned char>& data) {
    std::uint32_t value = 0;
    for (std::size_t i = data.size(); i > 0; --i) value = value << 8 | data[i - 1];
    return std::to_string(value);
  };
  switch (change.kind) {
    case Change::kCreateKey:
      return "create " + path;
    case Change::kDeleteKey:
      return "remove " + path;
    case Change::kSetValue:
      return "set " + path + " " + tvx::test::U8(change.name) +
             (change.type == kTypeDword
                  ? " " + (change.had_value ? dword(change.old_data) : std::string("-")) + ">" +
                        dword(change.data)
                  : "");
    case Change::kDeleteValue:
      return "delete " + path + " " + tvx::test::U8(change.name);
  }
  return "?";
}

std::vector<std::string> ChangesOf(const CallScope& scope) {
  std::vector<Change> changes;
  EXPECT_EQ(scope.Changes(&changes), kOk);
  std::vector<std::string> described;
  for (const Change& change : changes) described.push_back(Describe(change));
  return described;
}

constexpr const char16_t* kNet = u"software\\Vellmar\\Net";

struct Case {
  const char* what;
  std::function<void()> writes;
  std::vector<std::string> changes;  // in the order they are applied
};

TEST_F(UnitOfWorkChangesTest, OnlyTheNetDifferenceIsAChangeAndCommittingItLeavesWhatTheUnitOfWorkSaw) {
  const std::vector<Case> cases = {
      {"the same data written again", [] { SetDword(kNet, u"A", 1); }, {}},
      {"a value changed and changed back",
       [] {
         SetDword(kNet, u"a", 9);
         SetDword(kNet, u"a", 1);
       },
       {}},
      {"a value deleted and written again",
       [] {
         Delete(kNet, u"b");
         SetText(kNet, u"b", u"text");
       },
       {}},
      {"a tree deleted and made again as it was",
       [] {
         DeleteTree(u"software\\Vellmar\\Net\\one");
         SetDword(u"software\\Vellmar\\Net\\one\\inner", u"w", 5);
         SetDword(u"software\\Vellmar\\Net\\one", u"v", 3);
       },
       {}},
      {"a key made and deleted again",
       [] {
         SetDword(u"software\\Vellmar\\Net\\passing", u"x", 1);
         DeleteTree(u"software\\Vellmar\\Net\\passing");
       },
       {}},
      {"a value below a tree written, the tree deleted and made again with that value changed",
       [] {
         SetDword(u"software\\Vellmar\\Net\\one\\inner", u"w", 9);
         DeleteTree(u"software\\Vellmar\\Net\\one");
         SetDword(u"software\\Vellmar\\Net\\one\\inner\\deeper\\deepest", u"d", 1);
         SetDword(u"software\\Vellmar\\Net\\one\\inner", u"w", 7);
         SetDword(u"software\\Vellmar\\Net\\one", u"v", 3);
       },
       {"set software\\Vellmar\\Net\\one\\inner w 5>7", "create software\\Vellmar\\Net\\one\\inner\\deeper",
        "create software\\Vellmar\\Net\\one\\inner\\deeper\\deepest",
        "set software\\Vellmar\\Net\\one\\inner\\deeper\\deepest d ->1"}},
      {"a value changed twice",
       [] {
         SetDword(kNet, u"a", 7);
         SetDword(kNet, u"a", 8);
       },
       {"set software\\Vellmar\\Net a 1>8"}},
      {"a value deleted", [] { Delete(kNet, u"b"); }, {"delete software\\Vellmar\\Net b"}},
      {"a key made with a value",
       [] { SetDword(u"software\\Vellmar\\Net\\two", u"x", 4); },
       {"create software\\Vellmar\\Net\\two", "set software\\Vellmar\\Net\\two x ->4"}},
      {"a tree deleted",
       [] { DeleteTree(u"software\\Vellmar\\Net\\one"); },
       {"remove software\\Vellmar\\Net\\one"}},
      {"a tree made again with a value less",
       [] {
         DeleteTree(u"software\\Vellmar\\Net\\one");
         SetDword(u"software\\Vellmar\\Net\\one", u"v", 6);
       },
       {"set software\\Vellmar\\Net\\one v 3>6", "remove software\\Vellmar\\Net\\one\\inner"}},
  };
  const std::string before = RegDump();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Listed inside the unit of work, then committed: what the unit of work
    // saw is what the machine keeps.
    std::string seen;
    {
      CallScope scope;
      test.writes();
      std::vector<std::string> expected;
      for (const std::string& change : test.changes) expected.push_back(Lower(change));
      EXPECT_EQ(ChangesOf(scope), expected);
      seen = RegDump();
      EXPECT_EQ(scope.Commit(), kOk);
    }
    EXPECT_EQ(RegDump(), seen);
    EXPECT_EQ(seen == before, test.changes.empty());
    // The same writes again change nothing now.
    {
      CallScope scope;
      test.writes();
      EXPECT_EQ(ChangesOf(scope), std::vector<std::string>{});
      ASSERT_EQ(scope.Abandon(), kOk);
    }
    ApplyReg("[-HKEY_LOCAL_MACHINE\\software\\Vellmar\\Net]\n" + std::string(kMachine));
    ASSERT_EQ(RegDump(), before);
  }
}

// The spelling of a name is no part of the change set: a key or value the
// machine had keeps the spelling the machine gave it when the unit of work
// only wrote its case otherwise, whether or not something else changes.
TEST_F(UnitOfWorkChangesTest, NamesTheMachineHadKeepItsSpellingBesideOtherChanges) {
  const std::string kept =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Net]\n"
      "\"a\"=dword:00000002\n"
      "\"b\"=\"text\"\n\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Net\\one]\n"
      "\"v\"=dword:00000006\n\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Net\\one\\inner]\n"
      "\"w\"=dword:00000005\n\n"
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Net\\TWO]\n"
      "\"X\"=dword:00000004\n\n";
  {
    CallScope scope;
    DeleteTree(u"software\\Vellmar\\Net\\one");
    SetDword(u"software\\Vellmar\\Net\\ONE\\INNER", u"W", 5);
    SetDword(u"software\\Vellmar\\Net\\ONE", u"V", 6);
    Delete(kNet, u"b");
    SetText(kNet, u"B", u"text");
    SetDword(kNet, u"A", 2);
    SetDword(u"software\\Vellmar\\Net\\TWO", u"X", 4);  // new: spelled as written
    ASSERT_EQ(scope.Commit(), kOk);
  }
  EXPECT_EQ(RegDump(u"HKEY_LOCAL_MACHINE\\software\\Vellmar\\Net"), kept);
}

// A change's path spells each key the machine had as the machine spells it,
// also one that the unit of work deleted and made again in another case, and
// each key the unit of work made as it made it (below the first key, whose
// case differs between registries).
TEST_F(UnitOfWorkChangesTest, ChangePathsSpellTheKeysTheMachineHadAsItSpellsThem) {
  CallScope scope;
  DeleteTree(u"software\\Vellmar\\Net\\one");
  SetDword(u"software\\VELLMAR\\NET\\ONE\\INNER", u"w", 6);
  SetDword(u"software\\VELLMAR\\NET\\ONE", u"v", 3);
  SetDword(u"software\\VELLMAR\\NET\\ONE\\NEW", u"n", 1);
  std::vector<Change> changes;
  ASSERT_EQ(scope.Changes(&changes), kOk);
  std::vector<std::string> paths;
  for (const Change& change : changes) {
    const std::string path = tvx::test::U8(change.path);
    paths.push_back(std::to_string(change.kind) + " " + path.substr(path.find('\\') + 1));
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"2 Vellmar\\Net\\one\\NEW", "3 Vellmar\\Net\\one\\NEW",
                                             "3 Vellmar\\Net\\one\\inner"}));
  ASSERT_EQ(scope.Abandon(), kOk);
}

}  // namespace
