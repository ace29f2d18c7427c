// Log files on POSIX systems: created 0600, appended with O_APPEND so that
// each record lands whole at the end even with several writers.
#include <fcntl.h>
#include <tvx/machine_store.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "../kx_internal.h"

namespace kx {

struct LogFile {
  int fd = -1;
};

LogFile* OpenLogFile(const std::string& folder, const std::string& file_name) {
  const std::filesystem::path folder_path(folder);
  std::error_code error;
  std::filesystem::create_directories(folder_path, error);
  const std::string path = (folder_path / file_name).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  auto* file = new (std::nothrow) LogFile{fd};
  if (file == nullptr) ::close(fd);
  return file;
}

void AppendToLogFile(LogFile* file, const std::string& record) {
  std::size_t written = 0;
  while (written < record.size()) {
    const ssize_t result = ::write(file->fd, record.data() + written, record.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      return;
    }
    written += static_cast<std::size_t>(result);
  }
}

void CloseLogFile(LogFile* file) {
  ::close(file->fd);
  delete file;
}

// $AVCONFIG_LOG_DIR, else the folder of the machine store.
std::string DefaultLogFolder() {
  if (const char* from_environment = std::getenv("AVCONFIG_LOG_DIR");
      from_environment != nullptr && *from_environment != 0) {
    return from_environment;
  }
  const std::filesystem::path store_folder = std::filesystem::path(tvx::store::Path()).parent_path();
  return store_folder.empty() ? std::string(".") : store_folder.string();
}

}  // namespace kx
