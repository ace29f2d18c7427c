// What the registry keeps of its reads within one unit of work: every read
// after a write in the same unit of work, through any handle, the settings
// library or a handle opened before the unit of work began, sees that write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <tvx/registry.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/machine_fixture.h"

namespace {

namespace reg = tvx::reg;
using tvx::test::MachineTest;

// These paths carry no hive name: Opened resolves them against reg::LocalMachine() unless it is
// given another parent. SetUp fills the keys of kAv and kScratch, but not that of kScheduler.
const std::u16string kAv = u"software\\Vellmar\\Sentrova\\KX_AV";
const std::u16string kScratch = u"software\\Vellmar\\Scratch";
const std::u16string kScheduler = u"software\\Vellmar\\Sentrova\\KX_Scheduler";

// Only the pointer type changes, with no copy or conversion, so kx_char must have the size and
// encoding of char16_t, and the result is valid only as long as the text is.
const kx_char* Kx(const char16_t* text) { return reinterpret_cast<const kx_char*>(text); }

// Owns one key handle for the length of a C++ scope, which is why the tests close handles by
// ending a block. A failed open does not throw or assert: the caller has to look at status().
// Copying is deleted because two copies would close the same handle twice.
class Opened {
 public:
  explicit Opened(const std::u16string& path, reg::Key parent = reg::LocalMachine(), bool create = false) {
    status_ = create ? reg::CreateKey(parent, path.c_str(), reg::kKeyRead | reg::kKeyWrite, &key_)
                     : reg::OpenKey(parent, path.c_str(), reg::kKeyRead | reg::kKeyWrite, &key_);
  }
  ~Opened() {
    // After a failed open there is no handle of ours to close.
    if (status_ == reg::kOk) reg::CloseKey(key_);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  reg::Key get() const { return key_; }
  long status() const { return status_; }

 private:
  reg::Key key_ = nullptr;
  long status_ = reg::kOk;
};

// The DWORD of a value, or the error of reading it.
struct Read {
  long status;
  std::uint32_t value;
  bool operator==(const Read&) const = default;
};

// On failure the value is forced to 0, whatever the call left in the buffer, so an expected error
// can be written as Read{status, 0} and compared whole.
Read ReadDword(reg::Key key, const char16_t* name) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof(value);
  std::uint32_t type = 0;
  const long status = reg::QueryValue(key, name, &type, &value, &size);
  return Read{status, status == reg::kOk ? value : 0};
}

long SetDword(reg::Key key, const char16_t* name, std::uint32_t value) {
  return reg::SetValue(key, name, reg::kTypeDword, &value, sizeof(value));
}

// Asks for index 0, 1, 2 and so on until a call does not return kOk. An error therefore ends the
// list just as its natural end does, and a handle that cannot be enumerated gives an empty vector.
std::vector<std::u16string> Subkeys(reg::Key key) {
  std::vector<std::u16string> names;
  char16_t name[reg::kMaxKeyNameChars + 1];
  for (std::uint32_t index = 0;; ++index) {
    // The call takes the buffer's capacity here and returns the length of the name in the same
    // variable, so it must be set anew each time. Left at 3 after "one", it would be too small for
    // "oneA".
    std::uint32_t chars = reg::kMaxKeyNameChars + 1;
    if (reg::EnumKey(key, index, name, &chars) != reg::kOk) break;
    names.emplace_back(name, chars);
  }
  return names;
}

class UnitOfWorkReadsTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The value "v" is 3, 5 and 6 in the three subkeys, so a read that reaches the wrong key shows
    // in its number. "oneA" begins with the name "one" but is its sibling: deleting the tree of
    // "one" must not touch it.
    ApplyReg(
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Scratch]\n\"a\"=dword:00000001\n\"b\"=dword:00000002\n"
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Scratch\\one]\n\"v\"=dword:00000003\n"
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Scratch\\one\\inner]\n\"v\"=dword:00000005\n"
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Scratch\\oneA]\n\"v\"=dword:00000006\n"
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"ScanCompressedFile\"=dword:00000001\n"
        "\"HeuristicScanLevel\"=dword:00000002\n");
  }
};

TEST_F(UnitOfWorkReadsTest, ValuesReadAgainAfterAWriteThroughAnyHandleAreTheWrittenOnes) {
  const reg::CallScope scope;
  const Opened reader(kScratch);
  // Spelled otherwise, and opened step by step: the same key.
  const Opened vellmar(u"SOFTWARE\\VELLMAR");
  // The path is relative to vellmar, in lower case and with a trailing backslash. Being declared
  // later, writer is closed before its parent handle.
  const Opened writer(u"scratch\\", vellmar.get());
  ASSERT_EQ(reader.status(), reg::kOk);
  ASSERT_EQ(writer.status(), reg::kOk);

  // These reads must come before the writes: they make the later ones repeated reads, both of a
  // value that was found and of one that was absent.
  EXPECT_EQ(ReadDword(reader.get(), u"a"), (Read{reg::kOk, 1}));
  EXPECT_EQ(ReadDword(reader.get(), u"missing"), (Read{reg::kFileNotFound, 0}));

  // Value names ignore case as well: the write to "A" must change what was read as "a", and
  // "MISSING" below finds "missing".
  ASSERT_EQ(SetDword(writer.get(), u"A", 10), reg::kOk);
  ASSERT_EQ(SetDword(writer.get(), u"missing", 11), reg::kOk);
  ASSERT_EQ(reg::DeleteValue(writer.get(), u"b"), reg::kOk);
  EXPECT_EQ(ReadDword(reader.get(), u"a"), (Read{reg::kOk, 10}));
  EXPECT_EQ(ReadDword(reader.get(), u"MISSING"), (Read{reg::kOk, 11}));
  EXPECT_EQ(ReadDword(reader.get(), u"b"), (Read{reg::kFileNotFound, 0}));

  // A value read again after its type changed, and one asked for its size.
  const char16_t text[] = u"longer than a DWORD";
  ASSERT_EQ(reg::SetValue(writer.get(), u"a", reg::kTypeSz, text, sizeof(text)), reg::kOk);
  std::uint32_t size = 0;
  std::uint32_t type = 0;
  // A null buffer asks only for type and size, and that succeeds even though size starts at 0. The
  // size is in bytes with the terminator: 20 characters of 2 bytes make 40.
  EXPECT_EQ(reg::QueryValue(reader.get(), u"a", &type, nullptr, &size), reg::kOk);
  EXPECT_EQ(size, sizeof(text));
  EXPECT_EQ(type, reg::kTypeSz);
}

TEST_F(UnitOfWorkReadsTest, AWriteThroughAHandleOpenedBeforeTheUnitOfWorkIsSeen) {
  // Declared before the scope, this handle is opened before the unit of work begins and closed
  // after it ends, while reader lives wholly inside it.
  const Opened early(kScratch);
  ASSERT_EQ(early.status(), reg::kOk);
  const reg::CallScope scope;
  const Opened reader(kScratch);
  EXPECT_EQ(ReadDword(reader.get(), u"a"), (Read{reg::kOk, 1}));
  ASSERT_EQ(SetDword(early.get(), u"a", 20), reg::kOk);
  EXPECT_EQ(ReadDword(reader.get(), u"a"), (Read{reg::kOk, 20}));
  ASSERT_EQ(reg::DeleteValue(early.get(), u"a"), reg::kOk);
  EXPECT_EQ(ReadDword(reader.get(), u"a"), (Read{reg::kFileNotFound, 0}));
}

TEST_F(UnitOfWorkReadsTest, SubkeysReadAgainAfterCreatingAndDeletingKeysAreTheCurrentOnes) {
  const reg::CallScope scope;
  const Opened scratch(kScratch);
  ASSERT_EQ(scratch.status(), reg::kOk);
  EXPECT_THAT(Subkeys(scratch.get()), testing::ElementsAre(u"one", u"oneA"));
  {
    // One call creates both levels, but only "two" is a direct subkey of Scratch, so only that
    // name joins the list.
    const Opened created(kScratch + u"\\two\\deeper", reg::LocalMachine(), true);
    ASSERT_EQ(created.status(), reg::kOk);
  }
  EXPECT_THAT(Subkeys(scratch.get()), testing::ElementsAre(u"one", u"oneA", u"two"));

  // Kept open across the deletion below, to show that the handle stays with the deleted key and
  // does not pass to a new key of the same name.
  const Opened one(u"one", scratch.get());
  EXPECT_EQ(ReadDword(one.get(), u"v"), (Read{reg::kOk, 3}));
  {
    const Opened inner(u"one\\inner", scratch.get());
    const Opened sibling(u"oneA", scratch.get());
    EXPECT_EQ(ReadDword(inner.get(), u"v"), (Read{reg::kOk, 5}));
    EXPECT_EQ(ReadDword(sibling.get(), u"v"), (Read{reg::kOk, 6}));
  }
  ASSERT_EQ(reg::DeleteKeyTree(reg::LocalMachine(), (kScratch + u"\\one").c_str()), reg::kOk);
  EXPECT_THAT(Subkeys(scratch.get()), testing::ElementsAre(u"oneA", u"two"));
  // The handle of the deleted key reads nothing (Windows says why).
  EXPECT_NE(ReadDword(one.get(), u"v").status, reg::kOk);

  // The same names again are new keys, without the old ones' values.
  const Opened again(kScratch + u"\\one\\inner", reg::LocalMachine(), true);
  ASSERT_EQ(again.status(), reg::kOk);
  const Opened reopened(kScratch + u"\\one");
  EXPECT_EQ(ReadDword(reopened.get(), u"v"), (Read{reg::kFileNotFound, 0}));
  EXPECT_EQ(ReadDword(again.get(), u"v"), (Read{reg::kFileNotFound, 0}));
  EXPECT_NE(ReadDword(one.get(), u"v").status, reg::kOk);
  // ElementsAre checks the order too: "one" is back in front although it was created last.
  EXPECT_THAT(Subkeys(scratch.get()), testing::ElementsAre(u"one", u"oneA", u"two"));
}

TEST_F(UnitOfWorkReadsTest, RecordsReadAgainAfterWritesAreTheWrittenOnes) {
  const reg::CallScope scope;
  av_info_advanced record{};
  ASSERT_TRUE(cfg_get_av_info_advanced(&record, 0) & 1);
  EXPECT_EQ(record.scan_compressed, 1u);

  // Through the library, and straight through the registry.
  record.scan_compressed = 0;
  ASSERT_TRUE(cfg_set_av_info_advanced(&record) & 1);
  {
    const Opened av(kAv);
    ASSERT_EQ(SetDword(av.get(), u"HeuristicScanLevel", 4), reg::kOk);
  }
  // A fresh, zeroed record keeps old contents out of the comparison. A scan_compressed of 0 could
  // be that initial zero, but a heuristic_level of 4 can only come from the load.
  av_info_advanced again{};
  ASSERT_TRUE(cfg_get_av_info_advanced(&again, 0) & 1);
  EXPECT_EQ(again.scan_compressed, 0u);
  EXPECT_EQ(again.heuristic_level, 4u);
}

TEST_F(UnitOfWorkReadsTest, SchedulerListsLoadedAgainAfterChangesAreTheCurrentOnes) {
  struct Entry {
    std::uint32_t id;
    std::uint32_t type;
    std::u16string param;
    bool operator==(const Entry&) const = default;
  };
  // Each entry is copied into an Entry with its own string before the list is freed, so the
  // returned vector does not depend on the library's memory.
  const auto load = [] {
    std::vector<Entry> entries;
    sch_list list;
    sch_load_list(&list);
    for (const sch_entry* e = sch_list_get_first(&list); e != nullptr; e = sch_list_get_next(&list)) {
      entries.push_back(Entry{e->id, e->type, reinterpret_cast<const char16_t*>(e->param)});
    }
    sch_free_list(&list);
    return entries;
  };
  sch_time time{};
  init_sch_time(&time);

  const reg::CallScope scope;
  // Loading the empty list first matters: the entries added next must appear although the
  // scheduler has already been read in this unit of work.
  EXPECT_TRUE(load().empty());
  ASSERT_TRUE(sch_add_entry(3, 1, 0, 1, &time, Kx(u"av_task.exe"), Kx(u"-q -x"), Kx(u"Quick scan"), 0) & 1);
  ASSERT_TRUE(sch_add_entry(3, 1, 0, 1, &time, Kx(u"av_task.exe"), Kx(u"-f -x"), Kx(u"Full scan"), 0) & 1);
  // The library hands out the ids itself, 1000 for the first entry and 1001 for the next. The
  // calls below rely on these numbers.
  EXPECT_EQ(load(), (std::vector<Entry>{{1000, 3, u"-q -x"}, {1001, 3, u"-f -x"}}));
  ASSERT_TRUE(sch_modify_entry(1000, 4, 1, 0, 1, &time, Kx(u"av_task.exe"), Kx(u"-o"), Kx(u"Quick"), 0) & 1);
  EXPECT_EQ(load(), (std::vector<Entry>{{1000, 4, u"-o"}, {1001, 3, u"-f -x"}}));
  ASSERT_TRUE(sch_delete_entry(1001) & 1);
  EXPECT_EQ(load(), (std::vector<Entry>{{1000, 4, u"-o"}}));
  {
    // The key of an entry is named by its id, padded with zeros to six digits: 1000 becomes
    // "001000". This write goes past the library, yet the next load must show type 5.
    const Opened entry(kScheduler + u"\\001000");
    ASSERT_EQ(SetDword(entry.get(), u"type", 5), reg::kOk);
  }
  EXPECT_EQ(load(), (std::vector<Entry>{{1000, 5, u"-o"}}));
}

}  // namespace
