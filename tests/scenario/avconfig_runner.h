// The built avconfig run as a child process in a folder of the test's own,
// with its own store and home folder, as a person or a script runs it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tvx::test {

struct AvconfigRun {
  int status = -1;
  std::string out;
  std::string err;
};

class AvconfigFolder {
 public:
  AvconfigFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "avconfig-admin.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "home");
    store_ = dir_ / "machine.db";
  }
  ~AvconfigFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  AvconfigFolder(const AvconfigFolder&) = delete;
  AvconfigFolder& operator=(const AvconfigFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  std::filesystem::path Write(const std::string& name, const std::string& content) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }

  AvconfigRun Run(const std::vector<std::string>& args) const {
    const std::filesystem::path out_path = dir_ / ".stdout";
    const std::filesystem::path err_path = dir_ / ".stderr";
    std::vector<std::string> argv_text{TVX_AVCONFIG_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text{"AVCONFIG_STORE=" + store_.string(), "HOME=" + (dir_ / "home").string(),
                                      "LC_ALL=C.UTF-8"};
    for (const char* pass_through : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
      if (const char* value = std::getenv(pass_through))
        env_text.push_back(std::string(pass_through) + "=" + value);
    }
    std::vector<char*> argv;
    for (std::string& word : argv_text) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t child = 0;
    AvconfigRun result;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << TVX_AVCONFIG_PATH << ": " << spawned;
      return result;
    }
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = Read(out_path);
    result.err = Read(err_path);
    return result;
  }

  // Applies .reg text (with its header line) to the folder's machine.
  void ApplyReg(const std::string& reg_text) const {
    Write(".apply.reg", "Windows Registry Editor Version 5.00\n\n" + reg_text);
    const AvconfigRun applied = Run({"reg", "import", ".apply.reg"});
    ASSERT_EQ(applied.status, 0) << applied.err;
  }

  // The whole machine as the registry editor's own file: the bytes compared.
  std::string EditorExport() const {
    const AvconfigRun exported = Run({"reg", "export", "-o", ".export.reg"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    return Read(dir_ / ".export.reg");
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path store_;
};

}  // namespace tvx::test
