// The command line of avconfig, also the grammar of each batch line.
#pragma once

#include <optional>
#include <span>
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
  bool create = false;                     // export: make FILE first when it does not exist
  bool dry_run = false;                    // import, op: list the changes, keep none
  bool json = false;                       // check, and import and op with dry_run
  bool status_lines = false;               // batch: a status line after each command
};

struct Session;

// What a command takes beside its name.
enum CommandTakes : unsigned {
  kTakesOperation = 1u << 0,      // OPERATION, before FILE
  kTakesFile = 1u << 1,           // FILE
  kTakesText = 1u << 2,           // TEXT
  kTakesKey = 1u << 3,            // [KEY]
  kTakesOutput = 1u << 4,         // [-o F]
  kTakesModuleOptions = 1u << 5,  // --caller-id, --pass-phrase-file
  kTakesDryRun = 1u << 6,         // --dry-run
  kTakesJson = 1u << 7,           // --json
  kTakesStatusLines = 1u << 8,    // --status-lines
  kTakesCreate = 1u << 9,         // --create
};

// One command: how it is typed, what it takes, what the help says of it and
// what runs it.
struct CommandEntry {
  CommandKind kind;
  const char* name;  // as typed: "export", "reg import"
  const char* help;  // what it does, for the help; lines ended by '\n'
  unsigned takes;    // CommandTakes
  int (*run)(Session& session, const CommandRequest& request);  // null for batch
};

// Every command, in the order of the help (commands.cpp).
std::span<const CommandEntry> CommandTable();
const CommandEntry& CommandOf(CommandKind kind);

struct ParsedCommandLine {
  enum class Outcome { kRun, kHelp, kVersion, kUsageError } outcome = Outcome::kRun;
  GlobalOptions globals;
  CommandRequest command;
  std::string message;  // kUsageError: one line, without the program name
};

// words: the arguments after the program name. A batch line takes no global
// options and may not be batch itself.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& words, bool batch_line);

// The usage text, for --help (standard output).
std::string UsageText();
// The line after a usage error's message (standard error).
const char* UsageHint();
// avconfig's version and that of the module it loaded, on two lines
// (without the last line end).
std::string VersionText();

}  // namespace avconfig
