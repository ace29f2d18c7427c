// An abandoned unit of work: reads inside it see its writes as the registry
// would have them, scopes nested in it commit nothing, and at its end the
// machine is as it was. The same cases hold on the machine store (a rolled
// back transaction) and on Windows (writes held back in memory).
#include <gtest/gtest.h>
#include <tvx/registry.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/machine_fixture.h"

namespace {

using namespace tvx::reg;

class CallScopeAbandonTest : public tvx::test::MachineTest {};

// Key a holds only values, while c has both a value and a subkey, so deleting c also shows what
// happens to a tree.
constexpr char kMachine[] =
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Scope\\a]\n"
    "\"x\"=dword:00000001\n"
    "\"y\"=\"text\"\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Scope\\c]\n"
    "\"kept\"=dword:00000007\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Scope\\c\\deep]\n"
    "\"z\"=dword:00000005\n";

// Creates the key, with any missing parents, or opens it when it exists. A failed assertion leaves
// only this helper, not the test that called it.
void SetDword(const char16_t* path, const char16_t* name, std::uint32_t value) {
  Key key = nullptr;
  ASSERT_EQ(CreateKey(LocalMachine(), path, kKeyRead | kKeyWrite, &key), kOk);
  ASSERT_EQ(SetValue(key, name, kTypeDword, &value, sizeof value), kOk);
  CloseKey(key);
}

std::vector<std::u16string> Subkeys(const char16_t* path) {
  std::vector<std::u16string> names;
  Key key = nullptr;
  // A key that cannot be opened gives the same empty list as a key without subkeys; KeyExists
  // tells the two apart.
  if (OpenKey(LocalMachine(), path, kKeyRead, &key) != kOk) return names;
  char16_t name[kMaxKeyNameChars + 1];
  for (std::uint32_t index = 0;; ++index) {
    // Goes in as the room in the buffer, with the terminator, and comes back as the length of the
    // name, so it must be set again for each call.
    std::uint32_t chars = kMaxKeyNameChars + 1;
    if (EnumKey(key, index, name, &chars) != kOk) break;
    names.emplace_back(name, chars);
  }
  CloseKey(key);
  return names;
}

std::vector<std::u16string> ValueNames(const char16_t* path) {
  std::vector<std::u16string> names;
  Key key = nullptr;
  if (OpenKey(LocalMachine(), path, kKeyRead, &key) != kOk) return names;
  std::vector<char16_t> name(kMaxValueNameChars + 1);
  for (std::uint32_t index = 0;; ++index) {
    std::uint32_t chars = static_cast<std::uint32_t>(name.size());
    if (EnumValue(key, index, name.data(), &chars, nullptr, nullptr, nullptr) != kOk) break;
    names.emplace_back(name.data(), chars);
  }
  CloseKey(key);
  // The order of values differs between registries (by name on the store, as
  // set on Windows); neither is promised.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CallScopeAbandonTest, UndoesEverythingWrittenInsideAndNestedScopesCommitNothing) {
  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\kept]\n\"v\"=dword:00000001\n");
  const std::string before = RegDump();
  {
    CallScope outer;
    // Comes before the first write, since not every platform can abandon a scope that has already
    // written.
    ASSERT_EQ(outer.Abandon(), kOk);
    {
      CallScope inner;
      SetDword(u"software\\Vellmar\\kept", u"v", 2);
      SetDword(u"software\\Vellmar\\made\\below", u"w", 3);
    }
    // The inner scope has ended by now, so these reads show that its end did not drop the writes;
    // the dump after the outer scope shows that it did not commit them either.
    EXPECT_EQ(Dword(u"software\\Vellmar\\kept", u"v"), 2u) << "reads inside see the writes";
    EXPECT_EQ(Dword(u"software\\Vellmar\\made\\below", u"w"), 3u);
    // This key existed before the scope, so the deletion has to hide it from reads here and still
    // leave it in the final dump.
    EXPECT_EQ(DeleteKeyTree(LocalMachine(), u"software\\Vellmar\\kept"), kOk);
    EXPECT_FALSE(KeyExists(u"software\\Vellmar\\kept"));
  }
  EXPECT_EQ(RegDump(), before);

  // The next unit of work commits again.
  {
    CallScope next;
    SetDword(u"software\\Vellmar\\kept", u"v", 4);
  }
  EXPECT_EQ(Dword(u"software\\Vellmar\\kept", u"v"), 4u);
}

TEST_F(CallScopeAbandonTest, ReadsSeeTheMachineAsTheUnitOfWorkChangedIt) {
  ApplyReg(kMachine);
  const std::string before = RegDump();
  {
    CallScope scope;
    ASSERT_EQ(scope.Abandon(), kOk);
    // Opened before c is deleted, to check further down that creating c again does not revive the
    // handle.
    Key deleted_later = nullptr;
    ASSERT_EQ(OpenKey(LocalMachine(), u"software\\Vellmar\\Scope\\c", kKeyRead, &deleted_later), kOk);

    SetDword(u"software\\Vellmar\\Scope\\a", u"x", 2);
    SetDword(u"software\\Vellmar\\Scope\\a", u"w", 3);
    Key a = nullptr;
    ASSERT_EQ(OpenKey(LocalMachine(), u"software\\Vellmar\\Scope\\a", kKeyRead | kKeyWrite, &a), kOk);
    // The value was written as "y", so deleting "Y" shows that case is ignored; the second
    // deletion then finds nothing.
    EXPECT_EQ(DeleteValue(a, u"Y"), kOk);
    EXPECT_EQ(DeleteValue(a, u"y"), kFileNotFound);
    EXPECT_EQ(ValueNames(u"software\\Vellmar\\Scope\\a"), (std::vector<std::u16string>{u"w", u"x"}));
    std::uint32_t data = 0;
    // Two bytes are too few for a dword: the query must refuse with kMoreData and set size to the
    // 4 bytes needed.
    std::uint32_t size = 2;
    EXPECT_EQ(QueryValue(a, u"W", nullptr, &data, &size), kMoreData);
    EXPECT_EQ(size, 4u);
    CloseKey(a);
    EXPECT_EQ(Dword(u"SOFTWARE\\VELLMAR\\scope\\A", u"X"), 2u) << "names compare without regard to case";

    SetDword(u"software\\Vellmar\\Scope\\B", u"v", 1);
    EXPECT_EQ(DeleteKeyTree(LocalMachine(), u"software\\Vellmar\\Scope\\c"), kOk);
    // Subkeys are not sorted by the helper, so the order is part of the check: a comes before B
    // without regard to case, while by character code B (0x42) would come before a (0x61).
    EXPECT_EQ(Subkeys(u"software\\Vellmar\\Scope"), (std::vector<std::u16string>{u"a", u"B"}));
    EXPECT_FALSE(KeyExists(u"software\\Vellmar\\Scope\\c\\deep")) << "a deleted key takes its subkeys";
    EXPECT_EQ(DeleteKeyTree(LocalMachine(), u"software\\Vellmar\\Scope\\c"), kFileNotFound);

    // Created again, it is a new key: empty, and the old handle stays dead.
    SetDword(u"software\\Vellmar\\Scope\\c", u"new", 1);
    EXPECT_EQ(ValueNames(u"software\\Vellmar\\Scope\\c"), (std::vector<std::u16string>{u"new"}));
    EXPECT_TRUE(Subkeys(u"software\\Vellmar\\Scope\\c").empty());
    // Room for a whole dword, so that the failure of the next query comes from the dead handle and
    // not from a short buffer.
    size = sizeof data;
    EXPECT_NE(QueryValue(deleted_later, u"kept", nullptr, &data, &size), kOk);
    CloseKey(deleted_later);
  }
  EXPECT_EQ(RegDump(), before);
}

TEST_F(CallScopeAbandonTest, AnEmptyMachineHidesEverythingUntilTheUnitOfWorkEnds) {
  ApplyReg(kMachine);
  const std::string before = RegDump();
  {
    CallScope scope;
    ASSERT_EQ(scope.AbandonOnEmptyMachine(), kOk);
    // A scope that is already abandoned refuses to be abandoned again.
    EXPECT_EQ(scope.AbandonOnEmptyMachine(), kInvalidParameter);
    EXPECT_FALSE(KeyExists(u"software"));
    char16_t name[kMaxKeyNameChars + 1];
    std::uint32_t chars = kMaxKeyNameChars + 1;
    // Looks at the root itself, so keys that the test did not write must be hidden as well.
    EXPECT_EQ(EnumKey(LocalMachine(), 0, name, &chars), kNoMoreItems);

    SetDword(u"software\\Vellmar\\Scope\\a", u"fresh", 9);
    EXPECT_EQ(ValueNames(u"software\\Vellmar\\Scope\\a"), (std::vector<std::u16string>{u"fresh"}));
    // Only the parent made by SetDword shows up at the root.
    EXPECT_EQ(Subkeys(u""), (std::vector<std::u16string>{u"software"}));
  }
  EXPECT_EQ(RegDump(), before);
  // The value hidden inside the scope is back with the 1 it had in kMachine.
  EXPECT_EQ(Dword(u"software\\Vellmar\\Scope\\a", u"x"), 1u);
}

TEST_F(CallScopeAbandonTest, AUnitOfWorkThatWroteIsStillAbandonedWholeAndHandlesOpenedBeforeItWriteIntoIt) {
  ApplyReg(kMachine);
  const std::string before = RegDump();
  Key early = nullptr;
  ASSERT_EQ(OpenKey(LocalMachine(), u"software\\Vellmar\\Scope\\a", kKeyRead | kKeyWrite, &early), kOk);
  {
    CallScope scope;
    SetDword(u"software\\Vellmar\\written", u"v", 1);
    const std::uint32_t value = 5;
    ASSERT_EQ(SetValue(early, u"x", kTypeDword, &value, sizeof value), kOk);
    Key below = nullptr;
    ASSERT_EQ(CreateKey(early, u"below", kKeyWrite, &below), kOk);
    CloseKey(below);
    // Nothing reached the machine yet: all of it can still be undone.
    EXPECT_EQ(scope.Abandon(), kOk);
    EXPECT_EQ(Dword(u"software\\Vellmar\\Scope\\a", u"x"), 5u);
  }
  CloseKey(early);
  EXPECT_FALSE(KeyExists(u"software\\Vellmar\\written"));
  EXPECT_EQ(RegDump(), before);
}

}  // namespace
