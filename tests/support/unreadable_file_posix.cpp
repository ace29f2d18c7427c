// A symbolic link to itself: opening it fails with ELOOP, whoever opens it.
#include <system_error>

#include "support/unreadable_file.h"

namespace tvx::test {

UnreadableFile::UnreadableFile(const std::filesystem::path& path) : path_(path) {
  std::filesystem::create_symlink(path.filename(), path);
}

UnreadableFile::~UnreadableFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace tvx::test
