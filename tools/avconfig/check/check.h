// avconfig check: what an import would make of a configuration file, found by
// running the module's own import code on it with its diagnostics switched
// on, against an empty scratch machine, so that neither this machine nor the
// file is changed.
#pragma once

#include <string>
#include <vector>

#if defined(_WIN32)
#define AVCONFIG_CHECK_API
#else
#define AVCONFIG_CHECK_API __attribute__((visibility("default")))
#endif

namespace avconfig::check {

struct Finding {
  int line = 0;         // 1-based line in the file; 0 when not tied to one
  std::string element;  // "antivirus/email/smtp"
  std::string kind;     // "not-read", "value", "schedule", "exclusion", "file"
  std::string message;
};

struct Result {
  enum class Status {
    kChecked,  // findings holds everything to report (maybe nothing)
    kFailed,   // the scratch machine could not be set up; message says why
  } status = Status::kChecked;
  std::string message;
  std::vector<Finding> findings;  // in the order of the file
};

// path as given on the command line (UTF-8).
AVCONFIG_CHECK_API Result CheckFile(const std::string& path);

}  // namespace avconfig::check
