// The built avconfig run as a child process in a folder of the test's own,
// with its own store and home folder, as a person or a script runs it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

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
    std::vector<std::string> environment{"AVCONFIG_STORE=" + store_.string(),
                                         "HOME=" + (dir_ / "home").string(), "LC_ALL=C.UTF-8"};
    for (std::string& entry : SanitizerEnvironment()) environment.push_back(std::move(entry));
    const RunResult run = RunProcess(TVX_AVCONFIG_PATH, args, environment, dir_);
    return {run.status, run.out, run.err};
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
