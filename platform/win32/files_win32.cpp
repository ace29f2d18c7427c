// Reading and replacing the caller's files on Windows. Paths arrive in the
// ANSI code page; they are widened again so that the wide file functions can
// be used throughout.
#include <tvx/files.h>
// windows.h comes first: the other Windows headers build on it.
#include <windows.h>

#include <aclapi.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tvx/scoped_handle.h>

#include "save_policy.h"
#include "system_message.h"

namespace tvx::files {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  void reset(HANDLE handle) {
    Close();
    handle_ = handle;
  }
  bool Close() {
    if (!valid()) return true;
    const bool closed = ::CloseHandle(handle_) != FALSE;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

// A path in the given code page (the ANSI one, or UTF-8), empty when it does
// not convert.
std::wstring Widen(const std::string& narrow_path, UINT code_page) {
  if (narrow_path.empty() || narrow_path.size() > INT_MAX) return {};
  const int bytes = static_cast<int>(narrow_path.size());
  const DWORD flags = code_page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
  const int units = ::MultiByteToWideChar(code_page, flags, narrow_path.data(), bytes, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(code_page, flags, narrow_path.data(), bytes, wide.data(), units);
  return wide;
}

// The system's own words for an error code, with the code after them.
std::string SystemMessage(DWORD code) {
  const std::string words = win32::SystemMessage(code);
  if (words.empty()) return "Windows error " + std::to_string(code);
  return words + " (Windows error " + std::to_string(code) + ")";
}

std::string Reason(const char* what, DWORD code = ::GetLastError()) {
  return std::string(what) + ": " + SystemMessage(code);
}

// A path that fill writes into a buffer of the size given, returning its
// length (as the system's path functions do: the size needed when the
// buffer is too small, 0 on failure); otherwise when it gives none.
template <typename Fill>
std::wstring PathFromSystem(const Fill& fill, const std::wstring& otherwise) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = fill(path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return otherwise;
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.assign(length + 1, L'\0');
  }
  return otherwise;
}

// The file a path finally names, with links resolved; the path itself when
// that cannot be told.
std::wstring FinalPath(const std::wstring& path) {
  Handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return path;
  return PathFromSystem(
      [&](wchar_t* buffer, DWORD size) {
        return ::GetFinalPathNameByHandleW(file.get(), buffer, size, FILE_NAME_NORMALIZED);
      },
      path);
}

}  // namespace

ReadResult ReadWhole(const std::string& narrow_path, std::string* content, std::string* reason) {
  const auto fail = [&](ReadResult result, DWORD error) {
    if (reason != nullptr) *reason = SystemMessage(error);
    return result;
  };
  const std::wstring path = Widen(narrow_path, CP_ACP);
  if (path.empty()) return fail(ReadResult::kMissing, ERROR_INVALID_NAME);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(ReadResult::kFolder, ERROR_DIRECTORY);
  }
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    return fail(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME
                    ? ReadResult::kMissing
                    : ReadResult::kUnreadable,
                error);
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    if (reason != nullptr) *reason = "not a file on a disk";
    return ReadResult::kUnreadable;
  }
  std::string data;
  // One allocation of the whole size, not a copy at every doubling.
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
      static_cast<std::uint64_t>(size.QuadPart) <= data.max_size()) {
    data.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return fail(ReadResult::kUnreadable, ::GetLastError());
    }
    if (got == 0) break;
    data.append(buffer, got);
  }
  *content = std::move(data);
  return ReadResult::kOk;
}

namespace {

// The file a save writes: the final target of the path the caller gave, as
// a full path; the folder part of it up to its last separator, and its name.
struct Target {
  std::wstring path;
  std::wstring folder;
  std::wstring base;
  bool exists = false;
  BY_HANDLE_FILE_INFORMATION info{};
};

// The path made absolute (against the current folder); the path itself when
// that fails.
std::wstring FullPath(const std::wstring& path) {
  return PathFromSystem(
      [&](wchar_t* buffer, DWORD size) { return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr); },
      path);
}

// Splits a full path after its last separator. The folder part keeps the
// separator, so that a drive's root folder, as in C:\cfg.xml, is a folder
// like any other.
void SetPath(const std::wstring& path, Target* target) {
  target->path = FullPath(path);
  const std::size_t separator = target->path.find_last_of(L"\\/");
  const std::size_t name_at = separator == std::wstring::npos ? 0 : separator + 1;
  target->folder = target->path.substr(0, name_at);
  target->base = target->path.substr(name_at);
}

// The system's own form of a full path, which a rename by handle takes.
std::wstring SystemPath(const std::wstring& full) {
  if (full.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + full.substr(4);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

bool ResolveTarget(const std::wstring& given, bool create_missing, Target* target, std::string* error) {
  const DWORD attributes = ::GetFileAttributesW(given.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (!create_missing || code != ERROR_FILE_NOT_FOUND) {
      *error = Reason("cannot examine the file", code);
      return false;
    }
    SetPath(given, target);
    if (target->base.empty()) {
      *error = "not a regular file";
      return false;
    }
    return true;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = "not a regular file";
    return false;
  }
  // A link stays a link; the file it leads to is written.
  SetPath(FinalPath(given), target);
  const DWORD target_attributes = ::GetFileAttributesW(target->path.c_str());
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 ||
      (target_attributes != INVALID_FILE_ATTRIBUTES && (target_attributes & FILE_ATTRIBUTE_READONLY) != 0)) {
    *error = "the file is read-only";
    return false;
  }
  Handle file(::CreateFileW(target->path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.valid() || !::GetFileInformationByHandle(file.get(), &target->info)) {
    *error = Reason("cannot examine the file");
    return false;
  }
  target->exists = true;
  return true;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() {
    if (memory_ != nullptr) ::LocalFree(memory_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  PSECURITY_DESCRIPTOR* out() { return &memory_; }

 private:
  PSECURITY_DESCRIPTOR memory_ = nullptr;
};

// Whether the new file can have the target's owner: it has it already, or
// this account may give it (a privilege that administrators' tools hold).
bool OwnerCanBeKept(const std::wstring& target, const std::wstring& temporary) {
  PSID target_owner = nullptr;
  PSID new_owner = nullptr;
  LocalMemory target_descriptor;
  LocalMemory new_descriptor;
  if (::GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &target_owner,
                              nullptr, nullptr, nullptr, target_descriptor.out()) != ERROR_SUCCESS ||
      ::GetNamedSecurityInfoW(temporary.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &new_owner,
                              nullptr, nullptr, nullptr, new_descriptor.out()) != ERROR_SUCCESS) {
    return false;
  }
  // A file system without security has no owner to keep.
  if (target_owner == nullptr || new_owner == nullptr || ::EqualSid(target_owner, new_owner)) return true;
  return ::SetNamedSecurityInfoW(const_cast<wchar_t*>(temporary.c_str()), SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION, target_owner, nullptr, nullptr,
                                 nullptr) == ERROR_SUCCESS;
}

// Gives the new file the target's access list as it stands, inherited
// entries and protection from inheritance included.
bool TakeOverAccessList(const std::wstring& target, HANDLE file) {
  DWORD needed = 0;
  ::GetFileSecurityW(target.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<unsigned char> descriptor(needed);
  return ::GetFileSecurityW(target.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed) &&
         ::SetKernelObjectSecurity(file, DACL_SECURITY_INFORMATION, descriptor.data());
}

// Gives the new file the target's attributes (hidden, system and the like)
// and its creation time.
bool TakeOverAttributes(const BY_HANDLE_FILE_INFORMATION& target, HANDLE file) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO basic{};
  basic.CreationTime.LowPart = target.ftCreationTime.dwLowDateTime;
  basic.CreationTime.HighPart = static_cast<LONG>(target.ftCreationTime.dwHighDateTime);
  basic.FileAttributes =
      (target.dwFileAttributes & kKept) != 0 ? target.dwFileAttributes & kKept : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

struct FindTraits {
  using Handle = HANDLE;
  static void Close(HANDLE search) { ::FindClose(search); }
};

bool DiskFull(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == ERROR_NOT_ENOUGH_QUOTA ||
         code == ERROR_FILE_TOO_LARGE;
}

// One save's steps on Windows; the policy that orders them is the
// platform's common one (save_policy.h).
class WindowsSaveSteps final : public SaveSteps {
 public:
  explicit WindowsSaveSteps(std::wstring given) : given_(std::move(given)) {}
  ~WindowsSaveSteps() { DiscardTemporary(); }
  WindowsSaveSteps(const WindowsSaveSteps&) = delete;
  WindowsSaveSteps& operator=(const WindowsSaveSteps&) = delete;

  bool Resolve(bool create_missing, std::string* error) override {
    if (given_.empty()) {
      *error = "cannot resolve the file";
      return false;
    }
    return ResolveTarget(given_, create_missing, &target_, error);
  }
  bool Exists() const override { return target_.exists; }
  bool HasOtherLinks() const override { return target_.info.nNumberOfLinks > 1; }
  std::uint64_t Size() const override {
    return (static_cast<std::uint64_t>(target_.info.nFileSizeHigh) << 32) | target_.info.nFileSizeLow;
  }

  // A new file that a save still writes is open without delete sharing:
  // deleting it fails, and it stays.
  void RemoveLeftTemporaries() override {
    const std::wstring pattern = target_.folder + L"." + TemporaryStem(target_.base) + L".*";
    WIN32_FIND_DATAW found{};
    const HANDLE first =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (first == INVALID_HANDLE_VALUE) return;
    const ScopedHandle<FindTraits> search(first);
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
          IsTemporaryName(target_.base, std::wstring(found.cFileName))) {
        ::DeleteFileW((target_.folder + found.cFileName).c_str());
      }
    } while (::FindNextFileW(search.get(), &found));
  }

  bool OpenToCompare() override {
    file_.reset(::CreateFileW(target_.path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    return file_.valid();
  }
  bool ReadToCompare(char* buffer, std::size_t capacity, std::size_t* got) override {
    const DWORD chunk = capacity > 0x40000000u ? 0x40000000u : static_cast<DWORD>(capacity);
    DWORD read = 0;
    if (!::ReadFile(file_.get(), buffer, chunk, &read, nullptr)) return false;
    *got = read;
    return true;
  }
  void EndCompare() override { file_.Close(); }

  // Opened without sharing, and with the right to delete and rename it, so
  // that no other save removes it while this one writes it.
  Outcome CreateTemporary(std::string* error) override {
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporary_ = target_.folder + TemporaryName(target_.base, TemporaryNumber(::GetCurrentProcessId()));
      file_.reset(::CreateFileW(temporary_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC, 0,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file_.valid()) return Outcome::kDone;
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_EXISTS) continue;
      temporary_.clear();
      if (target_.exists && (code == ERROR_ACCESS_DENIED || DiskFull(code))) return Outcome::kInPlace;
      *error = Reason("cannot create a temporary file beside it", code);
      return Outcome::kFailed;
    }
    temporary_.clear();
    *error = Reason("cannot create a temporary file beside it", ERROR_FILE_EXISTS);
    return Outcome::kFailed;
  }

  // The owner, the access list, the attributes and the creation time: what
  // the file is beyond its content.
  Outcome TakeOverIdentity(std::string*) override {
    return OwnerCanBeKept(target_.path, temporary_) && TakeOverAccessList(target_.path, file_.get()) &&
                   TakeOverAttributes(target_.info, file_.get())
               ? Outcome::kDone
               : Outcome::kInPlace;
  }

  bool FinishTemporary(std::string* error) override {
    if (!::FlushFileBuffers(file_.get())) {
      *error = Reason("cannot flush");
      return false;
    }
    return true;
  }

  // One rename of the open new file over the target, on its volume. A
  // refused replacement (the target is open without delete sharing, or
  // may not be replaced) leaves the target as it was; it is then written in
  // place.
  Outcome RenameOverTarget(std::string* error) override {
    // The new file took over what the target was when it was resolved; a
    // file that has replaced it since is another program's, and stays.
    if (target_.exists) {
      Handle now(::CreateFileW(target_.path.c_str(), 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               0, nullptr));
      BY_HANDLE_FILE_INFORMATION info{};
      if (!now.valid() || !::GetFileInformationByHandle(now.get(), &info)) {
        *error = Reason("cannot examine the file");
        return Outcome::kFailed;
      }
      if (!SameFile(info, target_.info)) {
        *error = "the file was replaced while it was saved";
        return Outcome::kFailed;
      }
    }
    const std::wstring name = SystemPath(target_.path);
    std::vector<unsigned char> request(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(request.data());
    rename->ReplaceIfExists = target_.exists ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    if (!::SetFileInformationByHandle(file_.get(), FileRenameInfo, rename,
                                      static_cast<DWORD>(request.size()))) {
      if (target_.exists) return Outcome::kInPlace;
      *error = Reason("cannot create the file");
      return Outcome::kFailed;
    }
    temporary_.clear();
    // Makes the rename durable, as a write-through move does.
    ::FlushFileBuffers(file_.get());
    file_.Close();
    return Outcome::kDone;
  }

  void DiscardTemporary() override {
    if (!temporary_.empty()) {
      FILE_DISPOSITION_INFO disposition{};
      disposition.DeleteFile = TRUE;
      const bool marked = file_.valid() && ::SetFileInformationByHandle(file_.get(), FileDispositionInfo,
                                                                        &disposition, sizeof disposition);
      file_.Close();
      if (!marked) ::DeleteFileW(temporary_.c_str());
    }
    file_.Close();
    temporary_.clear();
  }

  bool OpenInPlace(std::uint64_t* size, std::string* error) override {
    file_.reset(::CreateFileW(target_.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION now{};
    if (!file_.valid() || !::GetFileInformationByHandle(file_.get(), &now)) {
      *error = Reason("cannot open the file");
      return false;
    }
    if (!SameFile(now, target_.info)) {
      *error = "the file was replaced while it was saved";
      return false;
    }
    *size = (static_cast<std::uint64_t>(now.nFileSizeHigh) << 32) | now.nFileSizeLow;
    return true;
  }

  bool ReadInPlace(std::uint64_t size, std::string* content) override {
    if (size > content->max_size()) return false;
    content->assign(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < content->size()) {
      const std::size_t left = content->size() - done;
      const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
      DWORD got = 0;
      if (!::ReadFile(file_.get(), content->data() + done, chunk, &got, nullptr) || got == 0) return false;
      done += got;
    }
    return true;
  }

  // Makes room for size bytes before any old byte changes: the file system
  // reserves it, or, where it cannot, the file is lengthened (which takes
  // the room on a file system that does not keep sparse files).
  bool Reserve(std::uint64_t old_size, std::uint64_t new_size, std::string* error) override {
    // A smaller allocation would cut the file.
    if (new_size <= old_size) return true;
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(new_size);
    if (::SetFileInformationByHandle(file_.get(), FileAllocationInfo, &allocation, sizeof allocation)) {
      return true;
    }
    DWORD code = ::GetLastError();
    if (!DiskFull(code)) {
      if (SetLength(new_size)) return true;
      code = ::GetLastError();
      SetLength(old_size);
    }
    *error = Reason("cannot reserve room for the new content", code);
    return false;
  }

  bool SetLength(std::uint64_t size) override {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFilePointerEx(file_.get(), position, nullptr, FILE_BEGIN) && ::SetEndOfFile(file_.get());
  }
  bool Flush() override { return ::FlushFileBuffers(file_.get()) != FALSE; }

  bool CloseInPlace(std::string* error) override {
    if (!file_.Close()) {
      *error = Reason("cannot close");
      return false;
    }
    return true;
  }

  bool StartWriting() override {
    LARGE_INTEGER start{};
    return ::SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN) != FALSE;
  }

  bool WriteOut(const char* data, std::size_t size, std::string* reason) override {
    while (size > 0) {
      const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
      DWORD written = 0;
      if (!::WriteFile(file_.get(), data, chunk, &written, nullptr) || written == 0) {
        *reason = Reason("cannot write");
        return false;
      }
      data += written;
      size -= written;
    }
    return true;
  }

  std::string LastReason(const char* what) const override { return Reason(what); }

 private:
  std::wstring given_;
  Target target_;
  std::wstring temporary_;
  Handle file_{INVALID_HANDLE_VALUE};  // the temporary or, in place, the target
};

}  // namespace

bool ReplaceContent(const std::string& narrow_path, std::uint64_t size, const ContentProducer& produce,
                    std::string* error) {
  WindowsSaveSteps steps(Widen(narrow_path, CP_ACP));
  return Save(steps, size, produce, /*create_missing=*/false, error);
}

bool ReplaceContent(const std::string& narrow_path, const ContentProducer& produce, std::string* error) {
  WindowsSaveSteps steps(Widen(narrow_path, CP_ACP));
  return Save(steps, std::nullopt, produce, /*create_missing=*/false, error);
}

bool WriteContent(const std::string& utf8_path, std::uint64_t size, const ContentProducer& produce,
                  std::string* error) {
  WindowsSaveSteps steps(Widen(utf8_path, CP_UTF8));
  return Save(steps, size, produce, /*create_missing=*/true, error);
}

}  // namespace tvx::files
