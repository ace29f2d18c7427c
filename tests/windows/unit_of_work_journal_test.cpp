// The Windows registry's units of work: an import the machine already
// matches writes nothing, and the journal a killed unit of work leaves is
// finished, or (cut short or unreadable) left unapplied, before the next unit
// of work reads anything.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <tvx/registry.h>
#include <windows.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "change_journal.h"
#include "support/machine_fixture.h"

namespace {

namespace fs = std::filesystem;
using tvx::reg::Change;

fs::path JournalFolder() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
  return fs::path(length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : L"C:\\ProgramData") /
         "Trevaux";
}
fs::path JournalPath() { return JournalFolder() / "registry.journal"; }

void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The last write time of every key below path, by path.
void CollectWriteTimes(HKEY parent, const std::wstring& path, std::map<std::wstring, std::uint64_t>* times) {
  std::vector<std::wstring> pending{path};
  while (!pending.empty()) {
    const std::wstring at = pending.back();
    pending.pop_back();
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(parent, at.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
    FILETIME written{};
    ASSERT_EQ(::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, &written),
              ERROR_SUCCESS);
    (*times)[at] = (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    wchar_t name[256];
    for (DWORD index = 0;; ++index) {
      DWORD chars = 256;
      if (::RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      pending.push_back(at + L"\\" + std::wstring(name, chars));
    }
    ::RegCloseKey(key);
  }
}

// A folder's rights in the security descriptor language, and whether the
// system or the administrators own it.
std::wstring FolderRights(const fs::path& folder, bool* owned_by_the_system) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"(unreadable)";
  }
  *owned_by_the_system =
      ::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  wchar_t* text = nullptr;
  std::wstring rights = L"(unreadable)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
    rights = text;
  }
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return rights;
}

// Whether the system keeps the rights a folder is made with (Wine makes them
// up from the file's mode).
bool KeepsRightsOfFolders(const fs::path& scratch) {
  constexpr wchar_t kProtected[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtected, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
    return false;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const fs::path probe = scratch / "rights probe";
  const bool made = ::CreateDirectoryW(probe.c_str(), &attributes) != FALSE;
  ::LocalFree(descriptor);
  bool owned = false;
  const bool kept = made && FolderRights(probe, &owned) == kProtected;
  fs::remove(probe);
  return kept;
}

class UnitOfWorkJournalTest : public tvx::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    fs::remove(JournalPath());
    fs::remove(fs::path(JournalPath()) += ".bad");
    tvx::reg::TakeUnitOfWorkNote();
    ApplyReg(
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Journal]\n\"a\"=dword:00000001\n"
        "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Journal\\gone]\n\"g\"=dword:00000002\n");
    before_ = RegDump(u"HKEY_LOCAL_MACHINE\\software\\Vellmar\\Journal");
  }
  void TearDown() override {
    fs::remove(JournalPath());
    fs::remove(fs::path(JournalPath()) += ".bad");
    MachineTest::TearDown();
  }

  // What one unit of work that begins now finds, and what it was told.
  std::string BeginUnitOfWork(std::string* note) {
    std::string seen;
    {
      const tvx::reg::CallScope unit_of_work;
      EXPECT_EQ(unit_of_work.Status(), tvx::reg::kOk);
      seen = RegDump(u"HKEY_LOCAL_MACHINE\\software\\Vellmar\\Journal");
    }
    *note = tvx::reg::TakeUnitOfWorkNote();
    return seen;
  }

  static std::vector<Change> Changes() {
    std::vector<Change> changes(4);
    changes[0].kind = Change::kDeleteKey;
    changes[0].path = u"software\\Vellmar\\Journal\\gone";
    changes[1].kind = Change::kCreateKey;
    changes[1].path = u"software\\Vellmar\\Journal\\made";
    changes[2].kind = Change::kSetValue;
    changes[2].path = u"software\\Vellmar\\Journal\\made";
    changes[2].name = u"m";
    changes[2].type = tvx::reg::kTypeDword;
    changes[2].data = {7, 0, 0, 0};
    changes[3].kind = Change::kDeleteValue;
    changes[3].path = u"software\\Vellmar\\Journal";
    changes[3].name = u"a";
    return changes;
  }

  std::string before_;
};

TEST_F(UnitOfWorkJournalTest, AWholeJournalIsFinishedOnceAndAgainWithTheSameResult) {
  const std::string journal = tvx::journal::Encode(Changes());
  std::string after;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The second time round the journal is applied over what it already did,
    // as after a kill between applying it and removing it.
    WriteBytes(JournalPath(), journal);
    std::string note;
    const std::string seen = BeginUnitOfWork(&note);
    EXPECT_NE(seen, before_);
    if (round == 1) {
      EXPECT_EQ(seen, after);
    }
    after = seen;
    EXPECT_NE(note.find("finished the 4 registry changes"), std::string::npos) << note;
    EXPECT_FALSE(fs::exists(JournalPath()));
  }
  EXPECT_EQ(Dword(u"software\\Vellmar\\Journal\\made", u"m"), 7u);
  EXPECT_FALSE(KeyExists(u"software\\Vellmar\\Journal\\gone"));
  EXPECT_FALSE(Dword(u"software\\Vellmar\\Journal", u"a").has_value());
}

TEST_F(UnitOfWorkJournalTest, AJournalCutShortAnywhereIsDroppedAndOneUnreadableIsSetAside) {
  const std::string journal = tvx::journal::Encode(Changes());
  for (std::size_t length = 0; length < journal.size(); length += 7) {
    SCOPED_TRACE(length);
    WriteBytes(JournalPath(), journal.substr(0, length));
    std::string note;
    EXPECT_EQ(BeginUnitOfWork(&note), before_);
    EXPECT_NE(note.find("dropped the registry journal"), std::string::npos) << note;
    EXPECT_FALSE(fs::exists(JournalPath()));
  }
  std::string damaged = journal;
  damaged[damaged.size() / 2] ^= 0x20;
  std::string other_version = journal;
  other_version[4] = 2;
  const std::string not_a_journal = "this is no journal at all";
  // A change of an unknown kind, under a checksum that matches.
  std::string malformed = journal;
  constexpr std::size_t kHeader = 16;
  malformed[kHeader + 4] = 9;
  const std::string_view payload = std::string_view(malformed).substr(kHeader);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(payload.data()),
                          static_cast<uInt>(payload.size()));
  for (int i = 0; i < 4; ++i) malformed[12 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  const std::pair<const std::string*, const char*> cases[] = {
      {&damaged, "dropped the registry journal"},
      {&other_version, "did not apply the registry journal"},
      {&not_a_journal, "did not apply the registry journal"},
      {&malformed, "did not apply the registry journal"}};
  for (const auto& [bytes, said] : cases) {
    SCOPED_TRACE(said);
    WriteBytes(JournalPath(), *bytes);
    std::string note;
    EXPECT_EQ(BeginUnitOfWork(&note), before_);
    EXPECT_NE(note.find(said), std::string::npos) << note;
    EXPECT_FALSE(fs::exists(JournalPath()));
  }
  // What could not be read is kept for people to look into.
  EXPECT_TRUE(fs::exists(fs::path(JournalPath()) += ".bad"));
}

TEST_F(UnitOfWorkJournalTest, AJournalOfAnotherAccountIsNeverApplied) {
  WriteBytes(JournalPath(), tvx::journal::Encode(Changes()));
  // Owned by the users' group, as a journal laid there by any account.
  unsigned char users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
  std::wstring path = JournalPath().wstring();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const bool owned = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users,
                                             nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                     ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                             nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
                     ::EqualSid(owner, users);
  ::LocalFree(descriptor);
  // Wine answers the account running the program as every file's owner.
  if (!owned) GTEST_SKIP() << "this system keeps no owner of its own for the file";
  std::string note;
  EXPECT_EQ(BeginUnitOfWork(&note), before_);
  EXPECT_NE(note.find("written by an account that may not change the registry"), std::string::npos) << note;
  EXPECT_FALSE(fs::exists(JournalPath()));
}

TEST_F(UnitOfWorkJournalTest, TheJournalsFolderGetsItsRightsAlsoWhenTheLogMadeItFirst) {
  const fs::path program_data = dir_ / "ProgramData";
  // As whoever logs first makes it: with the rights of the folder above.
  fs::create_directories(program_data / "Trevaux" / "logs");
  if (!KeepsRightsOfFolders(program_data))
    GTEST_SKIP() << "this system keeps no rights of its own for folders";
  wchar_t kept[MAX_PATH];
  const DWORD kept_length = ::GetEnvironmentVariableW(L"ProgramData", kept, MAX_PATH);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"ProgramData", program_data.c_str()));
  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Journal]\n\"b\"=dword:00000002\n");
  ::SetEnvironmentVariableW(L"ProgramData", kept_length > 0 && kept_length < MAX_PATH ? kept : nullptr);
  EXPECT_EQ(Dword(u"software\\Vellmar\\Journal", u"b"), 2u);
  bool owned_by_the_system = false;
  const std::wstring rights = FolderRights(program_data / "Trevaux", &owned_by_the_system);
  EXPECT_EQ(rights, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)")
      << fs::path(rights).string();
  EXPECT_TRUE(owned_by_the_system);
}

// The journal's lock, held as another process may hold it, until Release.
class HeldLock {
 public:
  HeldLock() {
    fs::create_directories(JournalFolder());
    file_ = ::CreateFileW((JournalFolder() / "registry.lock").c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    held_ = file_ != INVALID_HANDLE_VALUE &&
            ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                         &whole_);
  }
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (held_) ::UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole_);
    held_ = false;
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  OVERLAPPED whole_{};
  bool held_ = false;
};

TEST_F(UnitOfWorkJournalTest, ALockHeldElsewhereIsWaitedForABoundedTimeAndNothingChanges) {
  // Any account that may read the lock file may lock it, and a process may
  // hang holding it: the unit of work gives up instead of hanging with it.
  HeldLock held;
  ASSERT_TRUE(held.held());
  std::future<long> committed = std::async(std::launch::async, [] {
    tvx::reg::CallScope unit_of_work;
    tvx::reg::ScopedKey key;
    long result = tvx::reg::CreateKey(tvx::reg::LocalMachine(), u"software\\Vellmar\\Journal",
                                      tvx::reg::kKeyWrite, &key);
    const std::uint32_t value = 2;
    if (result == tvx::reg::kOk)
      result = tvx::reg::SetValue(key.get(), u"b", tvx::reg::kTypeDword, &value, 4);
    return result == tvx::reg::kOk ? unit_of_work.Commit() : result;
  });
  const bool gave_up = committed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held.Release();
  EXPECT_TRUE(gave_up) << "the unit of work still waits for the lock";
  EXPECT_EQ(committed.get(), tvx::reg::kBusy);
  EXPECT_NE(tvx::reg::TakeUnitOfWorkNote().find("cannot lock the registry journal"), std::string::npos);
  EXPECT_FALSE(Dword(u"software\\Vellmar\\Journal", u"b").has_value());
  EXPECT_FALSE(fs::exists(JournalPath()));
}

// A call whose commit fails says in its own log line what became of its
// changes, in the registry's words, not in the next call's log.
TEST_F(UnitOfWorkJournalTest, ACallWhoseCommitFailsSaysWhatBecameOfItsChanges) {
  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n\"enabled\"=dword:1\n");
  const auto file = WriteFile(
      "config.xml",
      "<sentrova_configuration><sentrova_version>5.4.0</sentrova_version><antivirus><real_time_protection>"
      "<enabled>1</enabled></real_time_protection></antivirus></sentrova_configuration>");
  HeldLock held;
  ASSERT_TRUE(held.held());
  EXPECT_EQ(Import(file), -1);
  held.Release();
  const std::string log = LogText();
  EXPECT_NE(log.find("Cannot commit the changes to the machine's registry (error 170: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("): cannot lock the registry journal beside "), std::string::npos) << log;
  EXPECT_NE(log.find("; nothing was changed\n"), std::string::npos) << log;
  EXPECT_EQ(tvx::reg::TakeUnitOfWorkNote(), "") << "the note went with the call's own line";
  EXPECT_FALSE(Dword(u"software\\Vellmar\\Sentrova\\KX_FMON", u"enabled").has_value());
}

TEST_F(UnitOfWorkJournalTest, AnImportOfWhatTheMachineHoldsWritesNoKeyAndNoJournal) {
  ApplyReg(ReadFile(fs::path(TVX_SAMPLES_DIR) / "machine.reg"));
  const fs::path configuration = fs::path(TVX_SAMPLES_DIR) / "configuration.xml";
  ASSERT_EQ(Import(configuration), 0);
  std::map<std::wstring, std::uint64_t> before, after;
  CollectWriteTimes(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vellmar", &before);
  // Key times move in clock ticks: a write now would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Import(configuration), 0);
  CollectWriteTimes(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vellmar", &after);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(JournalPath()));
}

}  // namespace
