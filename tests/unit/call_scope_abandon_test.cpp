// An abandoned unit of work: reads inside it see its writes, scopes nested in
// it commit nothing, and at its end the store is as it was.
#include <gtest/gtest.h>
#include <tvx/registry.h>

#include <cstdint>

#include "support/machine_fixture.h"

namespace {

using namespace tvx::reg;

class CallScopeAbandonTest : public tvx::test::MachineTest {};

void SetDword(const char16_t* path, const char16_t* name, std::uint32_t value) {
  Key key = nullptr;
  ASSERT_EQ(CreateKey(LocalMachine(), path, kKeyRead | kKeyWrite, &key), kOk);
  ASSERT_EQ(SetValue(key, name, kTypeDword, &value, sizeof value), kOk);
  CloseKey(key);
}

TEST_F(CallScopeAbandonTest, UndoesEverythingWrittenInsideAndNestedScopesCommitNothing) {
  ApplyReg("[HKEY_LOCAL_MACHINE\\kept]\n\"v\"=dword:00000001\n");
  const std::string before = RegDump();
  {
    CallScope outer;
    ASSERT_EQ(outer.Abandon(), kOk);
    {
      CallScope inner;
      SetDword(u"kept", u"v", 2);
      SetDword(u"made\\below", u"w", 3);
    }
    EXPECT_EQ(Dword(u"kept", u"v"), 2u) << "reads inside see the writes";
    EXPECT_EQ(DeleteKeyTree(LocalMachine(), u"kept"), kOk);
    EXPECT_FALSE(KeyExists(u"kept"));
  }
  EXPECT_EQ(RegDump(), before);

  // The next unit of work commits again.
  {
    CallScope next;
    SetDword(u"kept", u"v", 4);
  }
  EXPECT_EQ(Dword(u"kept", u"v"), 4u);
}

}  // namespace
