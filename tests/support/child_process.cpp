// What running a child means on every platform: start it, wait for it, read
// what it wrote.
#include "support/child_process.h"

#include <fstream>
#include <sstream>

namespace tvx::test {
namespace {

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

RunResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment, const std::filesystem::path& folder,
                     const std::filesystem::path& stdin_path) {
  const Child child = StartProcess(program, args, environment, folder, stdin_path);
  RunResult result;
  result.status = WaitProcess(child);
  result.out = ReadWhole(child.out);
  result.err = ReadWhole(child.err);
  return result;
}

}  // namespace tvx::test
