// The command line of avconfig, also the grammar of each batch line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace avconfig {

enum ExitStatus : int {
  kExitSuccess = 0,
  kExitFailed = 1,  // the operation failed
  kExitUsage = 2,   // wrong usage
};

struct GlobalOptions {
  std::optional<std::string> store;
  std::optional<std::string> log_dir;
  bool verbose = false;
};

enum class CommandKind {
  kExport,         // export FILE
  kExportInstall,  // export-install FILE
  kImport,         // import FILE
  kOperation,      // op OPERATION FILE
  kRegImport,      // reg import FILE
  kRegExport,      // reg export [KEY] [-o F]
  kDecrypt,        // decrypt TEXT
  kCheck,          // check FILE
  kBatch,          // batch
};

struct CommandRequest {
  CommandKind kind = CommandKind::kExport;
  std::string file;       // FILE of the module commands and of reg import
  std::string operation;  // op
  std::string caller_id = "0";
  std::optional<std::string> pass_phrase_file;  // "-" is standard input
  std::string reg_key = "HKEY_LOCAL_MACHINE";
  std::optional<std::string> output_file;  // reg export -o
  std::string text;                        // decrypt
  bool dry_run = false;                    // import, op: list the changes, keep none
  bool json = false;                       // check, and import and op with dry_run
  bool status_lines = false;               // batch: a status line after each command
};

struct ParsedCommandLine {
  enum class Outcome { kRun, kHelp, kVersion, kUsageError } outcome = Outcome::kRun;
  GlobalOptions globals;
  CommandRequest command;
  std::string message;  // kUsageError: one line, without the program name
};

// words: the arguments after the program name. A batch line takes no global
// options and may not be batch itself.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& words, bool batch_line);

// The usage text, for --help (standard output) and after a usage error
// (standard error).
const char* UsageText();
std::string VersionText();

}  // namespace avconfig
