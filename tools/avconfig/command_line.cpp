#include "command_line.h"

#include <CLI/CLI.hpp>

namespace avconfig {
namespace {

constexpr const char* kUsage =
    "usage: avconfig [--store PATH] [--log-dir DIR] [--verbose] COMMAND [ARGS...]\n"
    "\n"
    "  export FILE              write the machine's antivirus settings into FILE\n"
    "  export-install FILE      the same, with the last-scan time (install export)\n"
    "  import FILE [--dry-run]  apply the antivirus settings of FILE; with --dry-run\n"
    "                           list what it would change and change nothing\n"
    "  op OPERATION FILE [--dry-run]\n"
    "                           run an advanced operation (export-install, gwb_import,\n"
    "                           epc_unregistered; any other name imports)\n"
    "  check FILE               report what an import would not take from FILE as\n"
    "                           written (exit 1 when there is anything)\n"
    "  reg import FILE          apply a .reg file to the machine's registry\n"
    "  reg export [KEY] [-o F]  print KEY (default HKEY_LOCAL_MACHINE) and everything\n"
    "                           below it as a .reg file, or write it to the file F in\n"
    "                           the registry editor's own encoding\n"
    "  decrypt TEXT             print the plain text of an \"EncX ...\" value\n"
    "  batch [--status-lines]   read commands from standard input, one a line, and\n"
    "                           run them all in this one process; --status-lines\n"
    "                           prints \"status N\" after each command's output\n"
    "  --help, --version\n"
    "\n"
    "  --json                   with check and --dry-run: the report as JSON\n"
    "\n"
    "Options of export, export-install, import, op and decrypt:\n"
    "  --caller-id TEXT         the caller id handed to the module (default 0)\n"
    "  --pass-phrase-file F     the pass phrase is the first line of F (- reads\n"
    "                           standard input); without it $AVCONFIG_PASS_PHRASE,\n"
    "                           else none. A pass phrase is never taken from the\n"
    "                           command line.\n"
    "\n"
    "Global options:\n"
    "  --store PATH             the machine store (default $AVCONFIG_STORE, else\n"
    "                           $XDG_STATE_HOME/trevaux/machine.db, else\n"
    "                           ~/.local/state/trevaux/machine.db)\n"
    "  --log-dir DIR            where the module's log goes (default: the store's folder)\n"
    "  --verbose                also copy every log line of a call to standard error\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed, 2 wrong usage.\n";

void AddModuleOptions(CLI::App* command, CommandRequest* request) {
  command->add_option("--caller-id", request->caller_id, "caller id handed to the module");
  command->add_option("--pass-phrase-file", request->pass_phrase_file,
                      "file whose first line is the pass phrase");
}

// What is left over after parsing, named without ever repeating an option's
// value: a mistyped option may have been meant to carry a secret.
std::string DescribeLeftover(const std::string& word, bool command_chosen) {
  if (word.size() > 1 && word[0] == '-') {
    return "unknown option " + word.substr(0, word.find('='));
  }
  if (!command_chosen) return "unknown command '" + word + "'";
  return "unexpected argument '" + word + "'";
}

// CLI11 names a missing positional "FILE is required" and the like; keep that,
// but drop the decorations of the other messages.
std::string DescribeParseError(const CLI::ParseError& error) {
  std::string text = error.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

const char* UsageText() { return kUsage; }

std::string VersionText() { return std::string("avconfig ") + TREVAUX_VERSION; }

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& words, bool batch_line) {
  ParsedCommandLine parsed;
  CommandRequest& request = parsed.command;

  CLI::App app("avconfig", "avconfig");
  app.set_help_flag("--help");
  app.set_version_flag("--version", VersionText());
  app.allow_extras();
  app.require_subcommand(0, 1);
  if (!batch_line) {
    app.add_option("--store", parsed.globals.store);
    app.add_option("--log-dir", parsed.globals.log_dir);
    app.add_flag("--verbose", parsed.globals.verbose);
  }

  CLI::App* export_command = app.add_subcommand("export");
  export_command->add_option("FILE", request.file)->required();
  AddModuleOptions(export_command, &request);

  CLI::App* export_install = app.add_subcommand("export-install");
  export_install->add_option("FILE", request.file)->required();
  AddModuleOptions(export_install, &request);

  CLI::App* import_command = app.add_subcommand("import");
  import_command->add_option("FILE", request.file)->required();
  AddModuleOptions(import_command, &request);
  import_command->add_flag("--dry-run", request.dry_run);
  import_command->add_flag("--json", request.json);

  CLI::App* op_command = app.add_subcommand("op");
  op_command->add_option("OPERATION", request.operation)->required();
  op_command->add_option("FILE", request.file)->required();
  AddModuleOptions(op_command, &request);
  op_command->add_flag("--dry-run", request.dry_run);
  op_command->add_flag("--json", request.json);

  CLI::App* check_command = app.add_subcommand("check");
  check_command->add_option("FILE", request.file)->required();
  check_command->add_flag("--json", request.json);

  CLI::App* reg_command = app.add_subcommand("reg");
  reg_command->require_subcommand(1, 1);
  CLI::App* reg_import = reg_command->add_subcommand("import");
  reg_import->add_option("FILE", request.file)->required();
  CLI::App* reg_export = reg_command->add_subcommand("export");
  reg_export->add_option("KEY", request.reg_key);
  reg_export->add_option("-o", request.output_file);

  CLI::App* decrypt_command = app.add_subcommand("decrypt");
  decrypt_command->add_option("TEXT", request.text)->required();
  AddModuleOptions(decrypt_command, &request);

  CLI::App* batch_command = app.add_subcommand("batch");
  batch_command->add_flag("--status-lines", request.status_lines);

  for (CLI::App* command : app.get_subcommands({})) command->allow_extras();
  reg_import->allow_extras();
  reg_export->allow_extras();

  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    parsed.outcome = ParsedCommandLine::Outcome::kHelp;
    return parsed;
  } catch (const CLI::CallForAllHelp&) {
    parsed.outcome = ParsedCommandLine::Outcome::kHelp;
    return parsed;
  } catch (const CLI::CallForVersion&) {
    parsed.outcome = ParsedCommandLine::Outcome::kVersion;
    return parsed;
  } catch (const CLI::ParseError& error) {
    parsed.outcome = ParsedCommandLine::Outcome::kUsageError;
    parsed.message = DescribeParseError(error);
    if (reg_command->parsed() && reg_command->get_subcommands().empty()) {
      parsed.message = "reg needs import FILE or export [KEY] [-o F]";
    }
    return parsed;
  }

  auto usage_error = [&parsed](std::string message) {
    parsed.outcome = ParsedCommandLine::Outcome::kUsageError;
    parsed.message = std::move(message);
    return parsed;
  };

  const std::vector<CLI::App*> chosen = app.get_subcommands();
  std::vector<std::string> leftover = app.remaining(true);
  // A "--" that ended the options is no argument of its own.
  std::erase(leftover, std::string("--"));
  if (!leftover.empty()) return usage_error(DescribeLeftover(leftover.front(), !chosen.empty()));
  if (chosen.empty()) return usage_error("no command given");

  const CLI::App* command = chosen.front();
  if (command == export_command) {
    request.kind = CommandKind::kExport;
  } else if (command == export_install) {
    request.kind = CommandKind::kExportInstall;
  } else if (command == import_command) {
    request.kind = CommandKind::kImport;
  } else if (command == op_command) {
    request.kind = CommandKind::kOperation;
  } else if (command == reg_command) {
    request.kind = reg_import->parsed() ? CommandKind::kRegImport : CommandKind::kRegExport;
  } else if (command == decrypt_command) {
    request.kind = CommandKind::kDecrypt;
  } else if (command == check_command) {
    request.kind = CommandKind::kCheck;
  } else if (command == batch_command) {
    if (batch_line) return usage_error("batch cannot run inside batch");
    request.kind = CommandKind::kBatch;
  }
  if (request.json && !request.dry_run && request.kind != CommandKind::kCheck) {
    return usage_error("--json goes with --dry-run");
  }
  if (request.dry_run && request.kind == CommandKind::kOperation && request.operation == "export-install") {
    return usage_error("--dry-run is for imports; export-install only writes its file");
  }
  if (batch_line && request.pass_phrase_file == "-") {
    return usage_error("--pass-phrase-file - cannot be used in batch: standard input holds the commands");
  }
  return parsed;
}

}  // namespace avconfig
