#include "command_line.h"

#include <CLI/CLI.hpp>
#include <string_view>
#include <utility>

#include "host_platform.h"
#include "report_text.h"

namespace avconfig {
namespace {

// The help shows a command's or an option's words in a column of this width
// after two blanks, and what it does beside them; words that do not fit
// stand on a line of their own.
constexpr std::size_t kHelpWordsWidth = 25;

void AppendHelpEntry(std::string* out, std::string_view words, std::string_view help) {
  const std::string indent(2 + kHelpWordsWidth, ' ');
  *out += "  ";
  *out += words;
  if (help.empty()) {
    *out += "\n";
    return;
  }
  if (words.size() + 2 > kHelpWordsWidth) {
    *out += "\n" + indent;
  } else {
    out->append(kHelpWordsWidth - words.size(), ' ');
  }
  for (std::size_t start = 0; start < help.size();) {
    const std::size_t end = help.find('\n', start);
    if (start > 0) *out += indent;
    *out += help.substr(start, end - start);
    *out += "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// A command's words as the help shows them: "op OPERATION FILE [--dry-run]".
std::string UsageWords(const CommandEntry& entry) {
  std::string words = entry.name;
  if ((entry.takes & kTakesOperation) != 0) words += " OPERATION";
  if ((entry.takes & kTakesFile) != 0) words += " FILE";
  if ((entry.takes & kTakesText) != 0) words += " TEXT";
  if ((entry.takes & kTakesKey) != 0) words += " [KEY]";
  if ((entry.takes & kTakesOutput) != 0) words += " [-o F]";
  if ((entry.takes & kTakesCreate) != 0) words += " [--create]";
  if ((entry.takes & kTakesDryRun) != 0) words += " [--dry-run]";
  if ((entry.takes & kTakesStatusLines) != 0) words += " [--status-lines]";
  return words;
}

// The commands and their options; the global options, which differ by
// platform, follow (host_platform).
std::string CommandsHelp() {
  std::string out = "\n";
  std::vector<std::string_view> with_module_options;
  for (const CommandEntry& entry : CommandTable()) {
    AppendHelpEntry(&out, UsageWords(entry), entry.help);
    if ((entry.takes & kTakesModuleOptions) != 0) with_module_options.push_back(entry.name);
  }
  AppendHelpEntry(&out, "--help, --version", "");
  out += "\n";
  AppendHelpEntry(&out, "--json", "with check and --dry-run: the report as JSON");
  out += "\nOptions of ";
  for (std::size_t i = 0; i < with_module_options.size(); ++i) {
    if (i > 0) out += i + 1 == with_module_options.size() ? " and " : ", ";
    out += with_module_options[i];
  }
  out += ":\n";
  AppendHelpEntry(&out, "--caller-id TEXT", "the caller id handed to the module (default 0)");
  AppendHelpEntry(&out, "--pass-phrase-file F",
                  "the pass phrase is the first line of F (- reads\n"
                  "standard input); without it $AVCONFIG_PASS_PHRASE,\n"
                  "else none. A pass phrase is never taken from the\n"
                  "command line.");
  return out + "\n";
}

constexpr const char* kExitStatusHelp = "\nExit status: 0 success, 1 the operation failed, 2 wrong usage.\n";

void AddModuleOptions(CLI::App* command, CommandRequest* request) {
  // Described in the help (CommandsHelp).
  command->add_option("--caller-id", request->caller_id);
  command->add_option("--pass-phrase-file", request->pass_phrase_file);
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
  return std::string(TrimEnd(error.what(), "\n "));
}

}  // namespace

std::string UsageText() {
  return std::string("usage: avconfig ") + GlobalOptionsSynopsis() + " COMMAND [ARGS...]\n" + CommandsHelp() +
         GlobalOptionsHelp() + kExitStatusHelp;
}

const char* UsageHint() { return "Try 'avconfig --help'.\n"; }

std::string VersionText() {
  const ModuleVersion module = LoadedModuleVersion();
  return std::string("avconfig ") + TREVAUX_VERSION + "\nmodule " +
         (module.version.empty() ? "(version unknown)" : module.version) +
         (module.file.empty() ? "" : " (" + module.file + ")");
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& words, bool batch_line) {
  ParsedCommandLine parsed;
  CommandRequest& request = parsed.command;

  CLI::App app("avconfig", "avconfig");
  app.set_help_flag("--help");
  // The text is printed by the caller, which finds out the module's version
  // only when it is asked for.
  app.set_version_flag("--version", std::string("avconfig"));
  app.allow_extras();
  app.require_subcommand(0, 1);
  if (!batch_line) {
    app.add_option("--store", parsed.globals.store);
    app.add_option("--log-dir", parsed.globals.log_dir);
    app.add_flag("--verbose", parsed.globals.verbose);
  }

  // The commands of the table; "reg import" and "reg export" below "reg".
  constexpr std::string_view kRegPrefix = "reg ";
  CLI::App* reg_command = nullptr;
  std::string reg_usage;  // what reg needs, for the message when it has nothing
  std::vector<std::pair<const CLI::App*, const CommandEntry*>> defined;
  for (const CommandEntry& entry : CommandTable()) {
    std::string_view name = entry.name;
    CLI::App* parent = &app;
    if (name.starts_with(kRegPrefix)) {
      if (reg_command == nullptr) {
        reg_command = app.add_subcommand("reg");
        reg_command->require_subcommand(1, 1);
        reg_command->allow_extras();
      }
      parent = reg_command;
      name.remove_prefix(kRegPrefix.size());
      reg_usage += (reg_usage.empty() ? "" : " or ") + UsageWords(entry).substr(kRegPrefix.size());
    }
    CLI::App* command = parent->add_subcommand(std::string(name));
    command->allow_extras();
    if ((entry.takes & kTakesOperation) != 0) command->add_option("OPERATION", request.operation)->required();
    if ((entry.takes & kTakesFile) != 0) command->add_option("FILE", request.file)->required();
    if ((entry.takes & kTakesText) != 0) command->add_option("TEXT", request.text)->required();
    if ((entry.takes & kTakesKey) != 0) command->add_option("KEY", request.reg_key);
    if ((entry.takes & kTakesOutput) != 0) command->add_option("-o", request.output_file);
    if ((entry.takes & kTakesModuleOptions) != 0) AddModuleOptions(command, &request);
    if ((entry.takes & kTakesCreate) != 0) command->add_flag("--create", request.create);
    if ((entry.takes & kTakesDryRun) != 0) command->add_flag("--dry-run", request.dry_run);
    if ((entry.takes & kTakesJson) != 0) command->add_flag("--json", request.json);
    if ((entry.takes & kTakesStatusLines) != 0) command->add_flag("--status-lines", request.status_lines);
    defined.emplace_back(command, &entry);
  }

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
    if (reg_command != nullptr && reg_command->parsed() && reg_command->get_subcommands().empty()) {
      parsed.message = "reg needs " + reg_usage;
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
  if (command == reg_command) command = reg_command->get_subcommands().front();
  const CommandEntry* entry = nullptr;
  for (const auto& [app_command, its_entry] : defined) {
    if (app_command == command) entry = its_entry;
  }
  if (entry == nullptr) return usage_error("no command given");
  request.kind = entry->kind;
  if (request.kind == CommandKind::kBatch && batch_line) return usage_error("batch cannot run inside batch");
  if (request.json && !request.dry_run && (entry->takes & kTakesDryRun) != 0) {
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
