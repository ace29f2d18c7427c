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

// The file a path finally names, with links resolved; the path itself when
// that cannot be told.
std::wstring FinalPath(const std::wstring& path) {
  Handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return path;
  std::wstring final_path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file.get(), final_path.data(), static_cast<DWORD>(final_path.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return path;
    if (length < final_path.size()) {
      final_path.resize(length);
      return final_path;
    }
    final_path.assign(length + 1, L'\0');
  }
  return path;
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

// The file a save writes: the final target of the path the caller gave.
struct Target {
  std::wstring path;
  std::wstring folder;
  bool exists = false;
  BY_HANDLE_FILE_INFORMATION info{};
};

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return L".";
  // "C:\name" lies in "C:\", not in "C:" (the drive's current folder).
  if (separator == 2 && path[1] == L':') return path.substr(0, 3);
  return path.substr(0, separator);
}

bool ResolveTarget(const std::wstring& given, bool create_missing, Target* target, std::string* error) {
  const DWORD attributes = ::GetFileAttributesW(given.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (!create_missing || code != ERROR_FILE_NOT_FOUND) {
      *error = Reason("cannot examine the file", code);
      return false;
    }
    target->path = given;
    target->folder = FolderOf(given);
    return true;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = "not a regular file";
    return false;
  }
  // A link stays a link; the file it leads to is written.
  target->path = FinalPath(given);
  target->folder = FolderOf(target->path);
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
// The access list needs no care: the replacement takes the target's.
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

  Outcome CreateTemporary(std::string* error) override {
    std::wstring name(MAX_PATH + 1, L'\0');
    if (::GetTempFileNameW(target_.folder.c_str(), L"tvx", 0, name.data()) == 0) {
      const DWORD code = ::GetLastError();
      if (target_.exists && (code == ERROR_ACCESS_DENIED || code == ERROR_DISK_FULL))
        return Outcome::kInPlace;
      *error = Reason("cannot create a temporary file beside it", code);
      return Outcome::kFailed;
    }
    temporary_ = name.substr(0, name.find(L'\0'));
    file_.reset(::CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file_.valid()) return Outcome::kDone;
    *error = Reason("cannot open the temporary file");
    return Outcome::kFailed;
  }

  // ReplaceFileW gives the new file the target's attributes and access
  // list; the owner is given here.
  Outcome TakeOverIdentity(std::string*) override {
    return OwnerCanBeKept(target_.path, temporary_) ? Outcome::kDone : Outcome::kInPlace;
  }

  bool FinishTemporary(std::string* error) override {
    if (!::FlushFileBuffers(file_.get())) {
      *error = Reason("cannot flush");
      return false;
    }
    // Closed before a failure deletes it: an open file is not deleted.
    if (!file_.Close()) {
      *error = Reason("cannot close");
      return false;
    }
    return true;
  }

  Outcome RenameOverTarget(std::string* error) override {
    if (!target_.exists) {
      if (!::MoveFileExW(temporary_.c_str(), target_.path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        *error = Reason("cannot create the file");
        return Outcome::kFailed;
      }
      temporary_.clear();
      return Outcome::kDone;
    }
    // Without a backup name a failed replacement leaves the target as it
    // was; the file is then written in place rather than given another's
    // security.
    if (!::ReplaceFileW(target_.path.c_str(), temporary_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                        nullptr, nullptr)) {
      return Outcome::kInPlace;
    }
    temporary_.clear();
    return Outcome::kDone;
  }

  void DiscardTemporary() override {
    file_.Close();
    if (!temporary_.empty()) ::DeleteFileW(temporary_.c_str());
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

bool WriteContent(const std::string& utf8_path, std::uint64_t size, const ContentProducer& produce,
                  std::string* error) {
  WindowsSaveSteps steps(Widen(utf8_path, CP_UTF8));
  return Save(steps, size, produce, /*create_missing=*/true, error);
}

}  // namespace tvx::files
