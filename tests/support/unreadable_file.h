// A file name that the system refuses to read while the owner lives, even to
// a process with every right: each build has its own way to make one.
#pragma once

#include <filesystem>

namespace tvx::test {

class UnreadableFile {
 public:
  // Makes path (which must not exist) a name that every read of it fails on.
  explicit UnreadableFile(const std::filesystem::path& path);
  ~UnreadableFile();
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;

 private:
  std::filesystem::path path_;
  void* handle_ = nullptr;  // what keeps it unreadable, where that is a handle
};

}  // namespace tvx::test
