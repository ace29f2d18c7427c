// Child processes, file reads and process measurements shared by the
// reliability tests (crash consistency, file safety, secrets, hostile input,
// long runs).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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

extern char** environ;

namespace tvx::test::reliability {

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A started child process with its standard output and error in files.
struct Child {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;
};

// Starts program with args; environment entries are added to this process's
// own. Standard input reads stdin_path (or /dev/null).
inline Child Start(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, const std::filesystem::path& folder,
                   const std::string& stdin_path = "/dev/null") {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) env_text.emplace_back(*entry);
  env_text.insert(env_text.end(), environment.begin(), environment.end());
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  Child child;
  child.out = folder / ".child-out";
  child.err = folder / ".child-err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int spawned = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << spawned;
    child.pid = -1;
  }
  return child;
}

// The exit status (0..255), or 128 + the signal that ended the child.
inline int Wait(const Child& child) {
  if (child.pid < 0) return -1;
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& environment,
                            const std::filesystem::path& folder) {
  const Child child = Start(program, args, environment, folder);
  RunResult result;
  result.status = Wait(child);
  result.out = ReadBytes(child.out);
  result.err = ReadBytes(child.err);
  return result;
}

// SQLite's own verdict on a store file, through its command-line shell.
inline std::string IntegrityCheck(const std::filesystem::path& store, const std::filesystem::path& folder) {
  const RunResult result = RunProgram("sqlite3", {store.string(), "PRAGMA integrity_check;"}, {}, folder);
  return result.status == 0 ? result.out : "sqlite3 failed: " + result.err;
}

// A number from /proc/self/status, such as VmRSS (kB).
inline long StatusField(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

inline std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Descriptors of this process open on path (the store file and its journals).
inline std::size_t DescriptorsOn(const std::filesystem::path& path) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind(path.string(), 0) == 0) ++count;
  }
  return count;
}

inline std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

}  // namespace tvx::test::reliability
