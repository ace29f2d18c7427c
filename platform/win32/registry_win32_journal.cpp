#include "registry_win32_journal.h"

#include "kernel_handle.h"

#include <tvx/call_counts.h>
#include <tvx/scoped_handle.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace tvx::reg::journal_file {
namespace {

std::wstring Folder() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
  std::wstring base = length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : L"C:\\ProgramData";
  return base + L"\\Trevaux";
}

// Owners of what the system hands out for the rights and the owner check, so
// that a failed allocation half way closes them too.
struct LocalMemoryTraits {
  using Handle = PSECURITY_DESCRIPTOR;
  static void Close(PSECURITY_DESCRIPTOR memory) { ::LocalFree(memory); }
};

// The folder's rights: the system and the administrators may change what is
// in it, everybody else only read it, so that no other account can lay a
// journal there for a service to apply. Protected: nothing is inherited from
// the folder above, where every user may make files.
constexpr wchar_t kFolderRights[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// Whether the folder has rights of its own that only the system and the
// administrators may change: nothing inherited, and one of them its owner.
bool HasRightsOfItsOwn(const std::wstring& folder) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR got = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &got) != ERROR_SUCCESS) {
    return false;
  }
  const ScopedHandle<LocalMemoryTraits> descriptor(got);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  return ::GetSecurityDescriptorControl(got, &control, &revision) && (control & SE_DACL_PROTECTED) != 0 &&
         (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

// Makes the folder with those rights when it is not there yet. One that
// something else made first has the rights of %ProgramData% (whoever logs
// first makes the log folder below it): it is given these, and the
// administrators as its owner (the owner may always change the rights),
// where this process may.
void MakeFolder(const std::wstring& folder) {
  PSECURITY_DESCRIPTOR made = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderRights, SDDL_REVISION_1, &made,
                                                              nullptr)) {
    return;
  }
  const ScopedHandle<LocalMemoryTraits> descriptor(made);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, made, FALSE};
  if (::CreateDirectoryW(folder.c_str(), &attributes) || ::GetLastError() != ERROR_ALREADY_EXISTS ||
      HasRightsOfItsOwn(folder)) {
    return;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL rights = nullptr;
  unsigned char administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  if (!::GetSecurityDescriptorDacl(made, &present, &rights, &defaulted) ||
      !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) {
    return;
  }
  constexpr SECURITY_INFORMATION kProtectedRights =
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                              kProtectedRights | OWNER_SECURITY_INFORMATION, administrators, nullptr, rights,
                              nullptr) != ERROR_SUCCESS) {
    ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT, kProtectedRights, nullptr,
                            nullptr, rights, nullptr);
  }
}

long LastError() {
  const DWORD error = ::GetLastError();
  return error == 0 ? ERROR_GEN_FAILURE : static_cast<long>(error);
}

// Closes a file handle when it goes out of scope.
class FileOwner {
 public:
  explicit FileOwner(HANDLE file) : file_(file) {}
  ~FileOwner() {
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
  }
  FileOwner(const FileOwner&) = delete;
  FileOwner& operator=(const FileOwner&) = delete;
  HANDLE get() const { return file_; }
  bool valid() const { return file_ != INVALID_HANDLE_VALUE; }
  // Closes now and says whether closing worked.
  bool Close() {
    const HANDLE file = file_;
    file_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(file) != FALSE;
  }

 private:
  HANDLE file_;
};

// Whether the file's owner is the system, the administrators or the account
// this process runs as: only those may have written a journal that this
// process applies with its rights.
bool OwnedByTheSystemOrThisAccount(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR got = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &got) != ERROR_SUCCESS) {
    return false;
  }
  const ScopedHandle<LocalMemoryTraits> descriptor(got);
  if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    return true;
  }
  HANDLE opened = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened)) return false;
  const win32::KernelHandle token(opened);
  DWORD needed = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> user(needed);
  return needed > 0 && ::GetTokenInformation(token.get(), TokenUser, user.data(), needed, &needed) &&
         ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != FALSE;
}

// How long a unit of work waits for another process's hold on the lock:
// writing and applying a change set takes far less.
constexpr ULONGLONG kLockWaitMs = 5000;
constexpr DWORD kLockRetryMs = 10;

}  // namespace

Lock::Lock() {
  const std::wstring folder = Folder();
  MakeFolder(folder);
  const std::wstring path = folder + L"\\registry.lock";
  file_ = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) {
    error_ = LastError();
    return;
  }
  // Released by the system when the process ends, however it ends. Any
  // account that may read the file may lock it, and a process may hang
  // holding it: past the wait the unit of work fails busy rather than hang.
  const ULONGLONG deadline = ::GetTickCount64() + kLockWaitMs;
  for (;;) {
    OVERLAPPED whole{};
    if (::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &whole))
      return;
    const long error = LastError();
    if (error != ERROR_LOCK_VIOLATION || ::GetTickCount64() >= deadline) {
      error_ = error == ERROR_LOCK_VIOLATION ? ERROR_BUSY : error;
      ::CloseHandle(file_);
      file_ = INVALID_HANDLE_VALUE;
      return;
    }
    ::Sleep(kLockRetryMs);
  }
}

Lock::~Lock() {
  if (file_ == INVALID_HANDLE_VALUE) return;
  OVERLAPPED whole{};
  ::UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(file_);
}

std::wstring JournalPath() { return Folder() + L"\\registry.journal"; }

bool MayExist() { return ::GetFileAttributesW(JournalPath().c_str()) != INVALID_FILE_ATTRIBUTES; }

long Read(std::string* bytes) {
  FileOwner file(::CreateFileW(JournalPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const long error = LastError();
    return error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error;
  }
  if (!OwnedByTheSystemOrThisAccount(file.get())) return ERROR_INVALID_OWNER;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return LastError();
  // A journal holds one unit of work's changes: far below this.
  if (size.QuadPart > 0x7FFFFFFF) return ERROR_FILE_TOO_LARGE;
  bytes->assign(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD done = 0;
  std::size_t at = 0;
  while (at < bytes->size()) {
    if (!::ReadFile(file.get(), bytes->data() + at, static_cast<DWORD>(bytes->size() - at), &done, nullptr)) {
      return LastError();
    }
    if (done == 0) break;
    at += done;
  }
  bytes->resize(at);
  return ERROR_SUCCESS;
}

long Write(const std::string& bytes) {
  MakeFolder(Folder());
  FileOwner file(::CreateFileW(JournalPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return LastError();
  std::size_t at = 0;
  while (at < bytes.size()) {
    DWORD done = 0;
    if (!::WriteFile(file.get(), bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &done, nullptr) ||
        done == 0) {
      return LastError();
    }
    at += done;
  }
  counts::Count(counts::kDiskSync);
  if (!::FlushFileBuffers(file.get())) return LastError();
  if (!file.Close()) return LastError();
  return ERROR_SUCCESS;
}

long Remove() {
  if (::DeleteFileW(JournalPath().c_str())) return ERROR_SUCCESS;
  const long error = LastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : error;
}

long SetAside(std::wstring* kept_as) {
  *kept_as = JournalPath() + L".bad";
  if (::MoveFileExW(JournalPath().c_str(), kept_as->c_str(), MOVEFILE_REPLACE_EXISTING)) return ERROR_SUCCESS;
  return LastError();
}

}  // namespace tvx::reg::journal_file
