// Child processes, file reads and process measurements shared by the
// reliability tests (crash consistency, file safety, secrets, hostile input,
// long runs).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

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

// A positive number from the environment variable name (scripts/stress sets
// the larger sizes), else fallback.
inline long CountFromEnvironment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  const long value = text != nullptr ? std::atol(text) : 0;
  return value > 0 ? value : fallback;
}

using tvx::test::Child;
using tvx::test::RunResult;

// A child with this process's environment and the given entries added.
inline Child Start(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, const std::filesystem::path& folder,
                   const std::string& stdin_path = "/dev/null") {
  return StartProcess(program, args, InheritedEnvironment(environment), folder, stdin_path);
}

inline int Wait(const Child& child) { return WaitProcess(child); }

inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& environment,
                            const std::filesystem::path& folder) {
  return RunProcess(program, args, InheritedEnvironment(environment), folder);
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
