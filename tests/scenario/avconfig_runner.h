// The built avconfig run as a child process in a folder of the test's own,
// as a person or a script runs it, on a fresh machine: a store of the
// folder's own where the machine is a store file, the cleaned system
// registry on Windows (whose tests run one at a time).
#pragma once

#include <gtest/gtest.h>
#include <tvx/codepage.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/machine_reset.h"

namespace tvx::test {

struct AvconfigRun {
  int status = -1;
  std::string out;
  std::string err;
};

class AvconfigFolder {
 public:
  AvconfigFolder() : dir_(MakeTemporaryFolder()), store_(dir_ / "machine.db") {
    if (MachineIsStore()) std::filesystem::create_directories(dir_ / "home");
    StartFreshMachine(dir_);
  }
  ~AvconfigFolder() {
    LeaveMachine(dir_);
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

  // A file of samples/ named as avconfig, started in the folder, finds it:
  // the build's path made absolute here (on Windows it has no drive, and the
  // folder may lie on another drive than the sources).
  static std::string Sample(const std::string& name) {
    return PathUtf8(std::filesystem::absolute(std::filesystem::path(TVX_SAMPLES_DIR) / name));
  }

  std::filesystem::path Write(const std::string& name, const std::string& content) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }

  // extra_environment: further "NAME=value" entries (UTF-8) for this run;
  // input: the file that is standard input.
  AvconfigRun Run(const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_environment = {},
                  const std::filesystem::path& input = "/dev/null") const {
    // The store and the home folder matter only where the machine is a
    // store file; LC_ALL sets the C library's locale on POSIX (a Windows
    // program takes the system's).
    // The security center's products are those of the emulation keys on
    // every build (the test build's avconfig.exe serves them on Windows).
    std::vector<std::string> environment{"LC_ALL=C.UTF-8", "AVCONFIG_EMULATED_SECURITY_CENTER=1"};
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    if (MachineIsStore()) {
      environment.push_back("AVCONFIG_STORE=" + PathUtf8(store_));
      environment.push_back("HOME=" + PathUtf8(dir_ / "home"));
    }
    for (std::string& entry : SanitizerEnvironment()) environment.push_back(std::move(entry));
    const RunResult run = RunProcess(TVX_AVCONFIG_PATH, args, environment, dir_, input);
    return {run.status, run.out, run.err};
  }

  // Applies .reg text (with its header line) to the folder's machine.
  void ApplyReg(const std::string& reg_text) const {
    Write(".apply.reg", "Windows Registry Editor Version 5.00\n\n" + reg_text);
    const AvconfigRun applied = Run({"reg", "import", ".apply.reg"});
    ASSERT_EQ(applied.status, 0) << applied.err;
  }

  // The whole machine as the registry editor's own files, one for each of
  // MachineDumpKeys(): the bytes compared. On the store that is
  // HKEY_LOCAL_MACHINE itself. On Windows it is the keys of the client and
  // of this module, which hold everything the module and the settings
  // library write: the rest of HKEY_LOCAL_MACHINE is the system's, which
  // writes to it on its own (service starts, devices, network cards), and
  // parts of which cannot be read at all.
  std::string EditorExport() const { return Export({"-o", ".export.reg"}); }

  // The same keys in the .reg text form (UTF-8), as `reg export` prints it.
  std::string RegText() const { return Export({}); }

 private:
  // Each of MachineDumpKeys() exported with the options given: to the file
  // .export.reg, or to standard output.
  std::string Export(const std::vector<std::string>& options) const {
    std::string machine;
    for (const std::u16string& key : MachineDumpKeys()) {
      std::vector<std::string> args{"reg", "export", tvx::cp::Utf16ToUtf8(key)};
      args.insert(args.end(), options.begin(), options.end());
      const AvconfigRun exported = Run(args);
      EXPECT_EQ(exported.status, 0) << exported.err;
      machine += options.empty() ? exported.out : Read(dir_ / ".export.reg");
    }
    return machine;
  }

  std::filesystem::path dir_;
  std::filesystem::path store_;
};

}  // namespace tvx::test
