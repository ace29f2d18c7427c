// Running one command: the module's three exported functions, the .reg form
// of the registry, and decryption of exported values.
#pragma once

#include <string>
#include <vector>

#include "command_line.h"

namespace avconfig {

// What lasts for the whole process (and so for a whole batch).
struct Session {
  GlobalOptions globals;
  std::string log_dir;
  bool store_open = false;
  bool log_dir_checked = false;          // the log folder was tried once
  std::string context;                   // "line N: " while a batch line runs
  std::vector<std::string> log_records;  // of the module call in progress
};

// Selects the store and the log folder and starts listening to the module's
// log. Returns kExitSuccess or the exit status of the refusal (reported).
int StartSession(Session* session);
void EndSession(Session* session);

// Runs one command (never batch); returns its exit status. Failures are
// reported on standard error.
int RunCommand(Session& session, const CommandRequest& request);

// A one-line message and the usage, on standard error.
void ReportUsageError(const Session& session, const std::string& message);

}  // namespace avconfig
