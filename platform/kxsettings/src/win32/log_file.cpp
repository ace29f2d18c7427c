// Log files on Windows, under %ProgramData%\Trevaux\logs unless told
// otherwise. Opened with append access only, so that each record lands whole
// at the end even with several writers.

// windows.h comes first: the other Windows headers build on it.
#include <windows.h>

#include <shlobj.h>
#include <tvx/codepage.h>

#include <cstdlib>
#include <filesystem>
#include <new>

#include "../kx_internal.h"

namespace kx {
namespace {

std::wstring FromUtf8(const std::string& text) {
  const std::u16string wide = tvx::cp::Utf8ToUtf16(text);
  // wchar_t and char16_t are distinct types, so the units are copied one by one; on Windows both
  // are 16 bits wide and nothing is lost.
  return std::wstring(wide.begin(), wide.end());
}

std::string ToUtf8Text(const wchar_t* text) {
  return tvx::cp::Utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text), std::wcslen(text)));
}

}  // namespace

struct LogFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// Returns null when the folder is empty, the file cannot be opened or memory runs out. A non-null
// result owns its handle and must go to CloseLogFile exactly once.
LogFile* OpenLogFile(const std::string& folder, const std::string& file_name) {
  const std::filesystem::path folder_path(FromUtf8(folder));
  if (folder_path.empty()) return nullptr;
  std::error_code error;
  // The error is not examined here: a folder that could not be made shows up as a failure of
  // CreateFileW below.
  std::filesystem::create_directories(folder_path, error);
  const std::wstring path = (folder_path / FromUtf8(file_name)).wstring();
  // OPEN_ALWAYS keeps the records of earlier runs, and the delete share lets others rename or
  // remove the log while it is open.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* file = new (std::nothrow) LogFile{handle};
  // Without a LogFile nothing would own the handle, so it is closed here.
  if (file == nullptr) ::CloseHandle(handle);
  return file;
}

void AppendToLogFile(LogFile* file, const std::string& record) {
  if (record.empty() || record.size() > 0x7FFFFFFFu) return;
  DWORD written = 0;
  ::WriteFile(file->handle, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
}

void CloseLogFile(LogFile* file) {
  ::CloseHandle(file->handle);
  delete file;
}

// %AVCONFIG_LOG_DIR%, else %ProgramData%\Trevaux\logs.
std::string DefaultLogFolder() {
  // A variable that is set but empty counts as unset.
  if (const wchar_t* from_environment = ::_wgetenv(L"AVCONFIG_LOG_DIR");
      from_environment != nullptr && *from_environment != 0) {
    return ToUtf8Text(from_environment);
  }
  PWSTR program_data = nullptr;
  std::string folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &program_data))) {
    folder = ToUtf8Text(program_data) + "\\Trevaux\\logs";
  }
  ::CoTaskMemFree(program_data);
  // Falls back to the current directory when the known folder cannot be found.
  return folder.empty() ? std::string(".") : folder;
}

}  // namespace kx
