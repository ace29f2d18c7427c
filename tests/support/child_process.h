// Child processes of the tests: avconfig run as a person or a script runs it,
// and the tools the reliability tests use. posix_spawn on POSIX
// (child_process_posix.cpp), CreateProcessW on Windows
// (child_process_win32.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tvx::test {

// A started child with its standard output and error in files.
struct Child {
  int pid = -1;  // the process id; -1 when the child did not start
  std::filesystem::path out;
  std::filesystem::path err;
};

struct RunResult {
  // The exit status, or 128 + the signal that ended the child; on Windows
  // the exit code. -1 when the child did not start.
  int status = -1;
  std::string out;
  std::string err;
};

// Starts program (found on PATH when it has no slash) with args in folder,
// with exactly environment as its environment (on Windows plus the system's
// own variables it does not set, see child_process_win32.cpp) and stdin_path
// as its standard input ("/dev/null" is the null device on every platform);
// its output goes to files in folder.
Child StartProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, const std::filesystem::path& folder,
                   const std::filesystem::path& stdin_path = "/dev/null");
int WaitProcess(const Child& child);
RunResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment, const std::filesystem::path& folder,
                     const std::filesystem::path& stdin_path = "/dev/null");

// This process's environment with extra entries added.
std::vector<std::string> InheritedEnvironment(const std::vector<std::string>& extra);
// The sanitizers' settings of this process, for a child that should report
// as the tests do (none on Windows).
std::vector<std::string> SanitizerEnvironment();

}  // namespace tvx::test
