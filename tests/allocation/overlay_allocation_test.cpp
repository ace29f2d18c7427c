// The registry layer of the Windows build with each of its allocations
// failing in turn, linked into this program (through tvxreg.dll the
// program's operator new would not reach it): a unit of work whose writes
// are held back reads the system's keys into memory, and a failure there
// must close every key of the system it opened; so must finishing the
// journal a killed unit of work left, with every file and token it opens.
#include <gtest/gtest.h>
#include <tvx/registry.h>
#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocation/failing_allocator.h"
#include "change_journal.h"
#include "support/handle_count_win32.h"

namespace tvx::test {
namespace {

namespace reg = tvx::reg;

// The system's handles of the process and the registry layer's own.
std::size_t OpenCount() { return ProcessHandleCount() + reg::OpenKeyCount(); }

constexpr char16_t kKey[] = u"SOFTWARE\\Trevaux\\OverlayAllocation";

// A key of the system with values and subkeys for the overlay to copy.
void WriteSystemKey() {
  const long cleared = reg::DeleteKeyTree(reg::LocalMachine(), kKey);
  ASSERT_TRUE(cleared == reg::kOk || cleared == reg::kFileNotFound) << cleared;
  reg::ScopedKey key;
  ASSERT_EQ(reg::CreateKey(reg::LocalMachine(), kKey, reg::kKeyRead | reg::kKeyWrite, &key), reg::kOk);
  for (const char16_t* name : {u"first", u"second", u"third"}) {
    const std::u16string data = std::u16string(name) + u" value";
    ASSERT_EQ(reg::SetValue(key.get(), name, reg::kTypeSz, data.c_str(),
                            static_cast<std::uint32_t>((data.size() + 1) * sizeof(char16_t))),
              reg::kOk);
    reg::ScopedKey subkey;
    ASSERT_EQ(reg::CreateKey(key.get(), name, reg::kKeyRead | reg::kKeyWrite, &subkey), reg::kOk);
  }
}

// Writes and removes below the key inside a unit of work that was abandoned,
// so that the overlay copies the system key's values and subkeys.
void HeldBackWrites() {
  reg::CallScope scope;
  if (scope.Abandon() != reg::kOk) return;
  reg::ScopedKey key;
  if (reg::OpenKey(reg::LocalMachine(), kKey, reg::kKeyRead | reg::kKeyWrite, &key) != reg::kOk) return;
  const std::uint32_t number = 7;
  (void)reg::SetValue(key.get(), u"added", reg::kTypeDword, &number, sizeof number);
  (void)reg::DeleteKeyTree(key.get(), u"second");
}

TEST(OverlayAllocationTest, CopiesOfTheSystemsKeysCloseThemWhereverMemoryRunsOut) {
  WriteSystemKey();
  HeldBackWrites();
  const std::size_t open = OpenCount();
  for (std::size_t n = 1;; ++n) {
    FailAllocation(n);
    HeldBackWrites();
    const bool failed = AllocationFailed();
    FailAllocation(0);
    ASSERT_EQ(OpenCount(), open) << "allocation " << n << " failing left a key of the system open";
    if (!failed) break;
  }
  reg::ScopedKey key;
  ASSERT_EQ(reg::OpenKey(reg::LocalMachine(), kKey, reg::kKeyRead, &key), reg::kOk);
  std::uint32_t size = 0;
  EXPECT_EQ(reg::QueryValue(key.get(), u"added", nullptr, nullptr, &size), reg::kFileNotFound)
      << "nothing held back reached the registry";
  key.reset();
  EXPECT_EQ(reg::DeleteKeyTree(reg::LocalMachine(), kKey), reg::kOk);
}

// A journal as a unit of work killed half way leaves it: one value to set
// below the key.
void LeaveJournal() {
  wchar_t folder[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", folder, MAX_PATH);
  ASSERT_TRUE(length > 0 && length < MAX_PATH);
  const std::filesystem::path path = std::filesystem::path(std::wstring(folder, length)) / L"Trevaux";
  std::filesystem::create_directories(path);
  std::vector<reg::Change> changes(1);
  changes[0].kind = reg::Change::kSetValue;
  changes[0].path = kKey;
  changes[0].name = u"finished";
  changes[0].type = reg::kTypeDword;
  changes[0].data = {1, 0, 0, 0};
  const std::string bytes = journal::Encode(changes);
  std::ofstream(path / L"registry.journal", std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(OverlayAllocationTest, FinishingALeftJournalClosesEverythingItOpenedWhereverMemoryRunsOut) {
  WriteSystemKey();
  LeaveJournal();
  { const reg::CallScope finishes; }
  (void)reg::TakeUnitOfWorkNote();
  const std::size_t open = OpenCount();
  for (std::size_t n = 1;; ++n) {
    LeaveJournal();
    FailAllocation(n);
    { const reg::CallScope finishes; }
    const bool failed = AllocationFailed();
    FailAllocation(0);
    (void)reg::TakeUnitOfWorkNote();
    ASSERT_EQ(OpenCount(), open) << "allocation " << n << " failing left a handle open";
    if (!failed) break;
  }
  reg::ScopedKey key;
  ASSERT_EQ(reg::OpenKey(reg::LocalMachine(), kKey, reg::kKeyRead, &key), reg::kOk);
  std::uint32_t size = 0;
  EXPECT_EQ(reg::QueryValue(key.get(), u"finished", nullptr, nullptr, &size), reg::kOk);
  key.reset();
  EXPECT_EQ(reg::DeleteKeyTree(reg::LocalMachine(), kKey), reg::kOk);
}

}  // namespace
}  // namespace tvx::test
