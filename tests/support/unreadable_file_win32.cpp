// A file held open with no sharing: every other open of it fails with a
// sharing violation until the handle is closed.
#include <windows.h>

#include <system_error>

#include "support/unreadable_file.h"

namespace tvx::test {

UnreadableFile::UnreadableFile(const std::filesystem::path& path) : path_(path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) handle_ = file;
}

UnreadableFile::~UnreadableFile() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace tvx::test
