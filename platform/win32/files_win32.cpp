// Reading and replacing the caller's files on Windows. Paths arrive in the
// ANSI code page; they are widened again so that the wide file functions can
// be used throughout.
#include <tvx/files.h>
#include <windows.h>

#include <climits>
#include <string>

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
  bool Close() {
    if (!valid()) return true;
    const bool closed = ::CloseHandle(handle_) != FALSE;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

std::wstring Widen(const std::string& narrow_path) {
  if (narrow_path.empty() || narrow_path.size() > INT_MAX) return {};
  const int bytes = static_cast<int>(narrow_path.size());
  const int units = ::MultiByteToWideChar(CP_ACP, 0, narrow_path.data(), bytes, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, narrow_path.data(), bytes, wide.data(), units);
  return wide;
}

std::string Reason(const char* what, DWORD code = ::GetLastError()) {
  return std::string(what) + ": Windows error " + std::to_string(code);
}

bool WriteAll(HANDLE file, const std::string& content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    left -= written;
  }
  return true;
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

ReadResult ReadWhole(const std::string& narrow_path, std::string* content) {
  const std::wstring path = Widen(narrow_path);
  if (path.empty()) return ReadResult::kMissing;
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME
               ? ReadResult::kMissing
               : ReadResult::kUnreadable;
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return ReadResult::kUnreadable;
  std::string data;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return ReadResult::kUnreadable;
    if (got == 0) break;
    data.append(buffer, got);
  }
  *content = std::move(data);
  return ReadResult::kOk;
}

bool ReplaceContent(const std::string& narrow_path, const std::string& content, std::string* error) {
  const std::wstring given = Widen(narrow_path);
  if (given.empty()) {
    *error = "cannot resolve the file";
    return false;
  }
  const DWORD attributes = ::GetFileAttributesW(given.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = Reason("cannot examine the file");
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = "not a regular file";
    return false;
  }
  // A link stays a link; the file it leads to is replaced.
  const std::wstring target = FinalPath(given);
  const DWORD target_attributes = ::GetFileAttributesW(target.c_str());
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 ||
      (target_attributes != INVALID_FILE_ATTRIBUTES && (target_attributes & FILE_ATTRIBUTE_READONLY) != 0)) {
    *error = "the file is read-only";
    return false;
  }

  const std::size_t separator = target.find_last_of(L"\\/");
  const std::wstring folder =
      separator == std::wstring::npos ? std::wstring(L".") : target.substr(0, separator);
  std::wstring temporary(MAX_PATH + 1, L'\0');
  if (::GetTempFileNameW(folder.c_str(), L"tvx", 0, temporary.data()) == 0) {
    *error = Reason("cannot create a temporary file beside it");
    return false;
  }
  temporary.resize(temporary.find(L'\0'));
  const auto fail = [&](const std::string& reason) {
    *error = reason;
    ::DeleteFileW(temporary.c_str());
    return false;
  };
  {
    Handle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(Reason("cannot open the temporary file"));
    if (!WriteAll(file.get(), content)) return fail(Reason("cannot write"));
    if (!::FlushFileBuffers(file.get())) return fail(Reason("cannot flush"));
    if (!file.Close()) return fail(Reason("cannot close"));
  }
  // ReplaceFileW keeps the target's attributes and security; a file system
  // that cannot do that still gets an atomic, durable rename.
  if (!::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                      nullptr) &&
      !::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(Reason("cannot replace the file"));
  }
  return true;
}

}  // namespace tvx::files
