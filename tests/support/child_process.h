// Child processes of the tests: avconfig run as a person or a script runs it,
// and the tools the reliability tests use. POSIX only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tvx::test {

// A started child with its standard output and error in files.
struct Child {
  int pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
};

struct RunResult {
  int status = -1;  // the exit status, or 128 + the signal that ended the child
  std::string out;
  std::string err;
};

// Starts program (found on PATH when it has no slash) with args in folder,
// with exactly environment as its environment and stdin_path as its
// standard input; its output goes to files in folder.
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
// as the tests do.
std::vector<std::string> SanitizerEnvironment();

}  // namespace tvx::test
