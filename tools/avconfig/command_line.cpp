#include "command_line.h"

#include <CLI/CLI.hpp>
#include <set>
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
  AppendHelpEntry(&out, "--help, --version", "this help (also -h and -?), or avconfig's version");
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

// The command line as CLI11 reads it, built from the command table; parsing
// fills the ParsedCommandLine it was built over.
struct CommandLineGrammar {
  CLI::App app{"avconfig", "avconfig"};
  CLI::App* reg_command = nullptr;  // "reg", above "reg import" and "reg export"
  std::string reg_usage;            // what reg needs, for the message when it has nothing
  std::vector<std::pair<const CLI::App*, const CommandEntry*>> defined;
};

// One command of the table below parent, with what it takes.
CLI::App* AddCommand(CLI::App* parent, std::string_view name, const CommandEntry& entry,
                     CommandRequest* request) {
  CLI::App* command = parent->add_subcommand(std::string(name));
  command->allow_extras();
  if ((entry.takes & kTakesOperation) != 0) command->add_option("OPERATION", request->operation)->required();
  if ((entry.takes & kTakesFile) != 0) command->add_option("FILE", request->file)->required();
  if ((entry.takes & kTakesText) != 0) command->add_option("TEXT", request->text)->required();
  if ((entry.takes & kTakesKey) != 0) command->add_option("KEY", request->reg_key);
  if ((entry.takes & kTakesOutput) != 0) command->add_option("-o", request->output_file);
  if ((entry.takes & kTakesModuleOptions) != 0) AddModuleOptions(command, request);
  if ((entry.takes & kTakesCreate) != 0) command->add_flag("--create", request->create);
  if ((entry.takes & kTakesDryRun) != 0) command->add_flag("--dry-run", request->dry_run);
  if ((entry.takes & kTakesJson) != 0) command->add_flag("--json", request->json);
  if ((entry.takes & kTakesStatusLines) != 0) command->add_flag("--status-lines", request->status_lines);
  return command;
}

// The global options (none on a batch line) and every command of the table;
// "reg import" and "reg export" below "reg".
void BuildGrammar(CommandLineGrammar* grammar, ParsedCommandLine* parsed, bool batch_line) {
  CLI::App& app = grammar->app;
  // Words with a slash are avconfig's to read (OptionWords), never CLI11's:
  // on Windows it would take every one for an option, paths too.
  app.allow_windows_style_options(false);
  app.set_help_flag("--help");
  // The text is printed by the caller, which finds out the module's version
  // only when it is asked for.
  app.set_version_flag("--version", std::string("avconfig"));
  app.allow_extras();
  app.require_subcommand(0, 1);
  if (!batch_line) {
    app.add_option("--store", parsed->globals.store);
    app.add_option("--log-dir", parsed->globals.log_dir);
    app.add_flag("--verbose", parsed->globals.verbose);
  }

  constexpr std::string_view kRegPrefix = "reg ";
  for (const CommandEntry& entry : CommandTable()) {
    std::string_view name = entry.name;
    CLI::App* parent = &app;
    if (name.starts_with(kRegPrefix)) {
      if (grammar->reg_command == nullptr) {
        grammar->reg_command = app.add_subcommand("reg");
        grammar->reg_command->require_subcommand(1, 1);
        grammar->reg_command->allow_extras();
      }
      parent = grammar->reg_command;
      name.remove_prefix(kRegPrefix.size());
      grammar->reg_usage +=
          (grammar->reg_usage.empty() ? "" : " or ") + UsageWords(entry).substr(kRegPrefix.size());
    }
    grammar->defined.emplace_back(AddCommand(parent, name, entry, &parsed->command), &entry);
  }
}

// Every long option name of the grammar ("verbose", "dry-run"): the global
// ones and those of every command.
std::set<std::string> LongOptionNames(const CommandLineGrammar& grammar) {
  std::set<std::string> names;
  std::vector<const CLI::App*> commands{&grammar.app};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    for (const CLI::Option* option : commands[i]->get_options()) {
      names.insert(option->get_lnames().begin(), option->get_lnames().end());
    }
    for (const CLI::App* command : commands[i]->get_subcommands({})) commands.push_back(command);
  }
  return names;
}

// The words as CLI11 is to read them. -h and -? ask for the help. Where
// options are also written with a slash (Windows), /? does too, and /NAME or
// /NAME:VALUE is --NAME or --NAME=VALUE when avconfig has an option of that
// name; any other word that begins with a slash is a path. Nothing after
// "--" is an option.
std::vector<std::string> OptionWords(const std::vector<std::string>& words,
                                     const CommandLineGrammar& grammar) {
  const bool slash_options = SlashOptions();
  const std::set<std::string> names = slash_options ? LongOptionNames(grammar) : std::set<std::string>{};
  std::vector<std::string> read;
  read.reserve(words.size());
  bool options_ended = false;
  for (const std::string& word : words) {
    if (!options_ended && (word == "-h" || word == "-?" || (slash_options && word == "/?"))) {
      read.emplace_back("--help");
      continue;
    }
    if (!options_ended && slash_options && word.size() > 1 && word[0] == '/') {
      const std::size_t colon = word.find(':');
      const std::string name = word.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
      if (names.count(name) != 0) {
        read.push_back("--" + name + (colon == std::string::npos ? "" : "=" + word.substr(colon + 1)));
        continue;
      }
    }
    if (word == "--") options_ended = true;
    read.push_back(word);
  }
  return read;
}

// Runs CLI11 over words: true when a command was parsed, false when the
// outcome is already decided (help, version or a usage error).
bool ParseWords(CommandLineGrammar* grammar, const std::vector<std::string>& words,
                ParsedCommandLine* parsed) {
  // CLI11 takes the words of a vector from its back, the next one to read
  // last, so they go in last first. The vector form, and not argc and argv,
  // because the words are a batch line's, or on Windows the UTF-8 of the
  // wide command line.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    grammar->app.parse(reversed);
    return true;
  } catch (const CLI::CallForHelp&) {
    parsed->outcome = ParsedCommandLine::Outcome::kHelp;
  } catch (const CLI::CallForAllHelp&) {
    parsed->outcome = ParsedCommandLine::Outcome::kHelp;
  } catch (const CLI::CallForVersion&) {
    parsed->outcome = ParsedCommandLine::Outcome::kVersion;
  } catch (const CLI::ParseError& error) {
    parsed->outcome = ParsedCommandLine::Outcome::kUsageError;
    parsed->message = DescribeParseError(error);
    const CLI::App* reg_command = grammar->reg_command;
    if (reg_command != nullptr && reg_command->parsed() && reg_command->get_subcommands().empty()) {
      parsed->message = "reg needs " + grammar->reg_usage;
    }
  }
  return false;
}

// What the grammar cannot say: words left over, the command chosen, and the
// options that do not go together.
void CheckRequest(const CommandLineGrammar& grammar, bool batch_line, ParsedCommandLine* parsed) {
  CommandRequest& request = parsed->command;
  auto usage_error = [parsed](std::string message) {
    parsed->outcome = ParsedCommandLine::Outcome::kUsageError;
    parsed->message = std::move(message);
  };

  const std::vector<CLI::App*> chosen = grammar.app.get_subcommands();
  std::vector<std::string> leftover = grammar.app.remaining(true);
  // A "--" that ended the options is no argument of its own.
  std::erase(leftover, std::string("--"));
  if (!leftover.empty()) return usage_error(DescribeLeftover(leftover.front(), !chosen.empty()));
  if (chosen.empty()) return usage_error("no command given");

  const CLI::App* command = chosen.front();
  if (command == grammar.reg_command) command = grammar.reg_command->get_subcommands().front();
  const CommandEntry* entry = nullptr;
  for (const auto& [app_command, its_entry] : grammar.defined) {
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
  CommandLineGrammar grammar;
  BuildGrammar(&grammar, &parsed, batch_line);
  if (ParseWords(&grammar, OptionWords(words, grammar), &parsed)) CheckRequest(grammar, batch_line, &parsed);
  return parsed;
}

}  // namespace avconfig
