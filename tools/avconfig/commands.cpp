#include "commands.h"

#include <kxsettings.h>
#include <regtext.h>
#include <trevaux/trevaux.h>
#include <tvx/codepage.h>
#include <tvx/files.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "check.h"
#include "dry_run.h"
#include "host_platform.h"
#include "pass_phrase.h"
#include "report_text.h"

namespace avconfig {
namespace {

// The two casts below only rename the pointer type and convert nothing, so a character type of
// another width would make the callee read wrong units.
static_assert(sizeof(trevaux_char) == sizeof(char16_t) && sizeof(kx_char) == sizeof(char16_t),
              "the module's strings are UTF-16");

// The module's entry points take the platform's 16-bit character type.
const trevaux_char* ModuleText(const char16_t* text) { return reinterpret_cast<const trevaux_char*>(text); }
const kx_char* LibraryText(const char16_t* text) { return reinterpret_cast<const kx_char*>(text); }

// The module's own lines for a file it could not load or save, and the
// lines beside them that say which file and why; the export reports them only
// in its log, so they are how an export is known to fail.
constexpr std::string_view kFailureLines[] = {
    "Cannot load file",
    "Failed to create config file (",
    "Failed to parse config file (",
    "Cannot load config file (",
    "Save failed: ",
    "Cannot open the machine's registry",
    "Cannot commit the changes to the machine's registry",
    "Import of ",
    "Import stopped by ",
    "Export stopped by ",
    "AdvancedOp",
};

// Lines of a call that succeeded but did not do what was likely meant.
constexpr std::string_view kWarningLines[] = {
    "Config file (",
};

// What a new configuration file holds: the root element alone, which the
// client's other modules and this export fill in.
constexpr std::string_view kNewConfigurationFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sentrova_configuration>\n</sentrova_configuration>\n";

// The module's log in the log folder: "KX_CONFIGD.log".
constexpr const char16_t* kModuleLogName = u"KX_CONFIGD";

// The module encrypts with at most this many code units of the pass phrase.
constexpr std::size_t kPassPhraseUnits = 127;

constexpr std::string_view kEncryptedPrefix = "EncX ";

void PrintError(const Session& session, const std::string& message) {
  std::fprintf(stderr, "avconfig: %s%s\n", session.context.c_str(), message.c_str());
}

// A record reads "<time> <LEVEL> <message>".
std::string_view RecordMessage(std::string_view record) {
  // With "12:00 ERROR Cannot load file" the first space ends the time and the second ends the
  // level, which leaves "Cannot load file". A record with fewer than two spaces comes back whole.
  const std::size_t time_end = record.find(' ');
  if (time_end == std::string_view::npos) return record;
  const std::size_t level_end = record.find(' ', time_end + 1);
  if (level_end == std::string_view::npos) return record;
  return record.substr(level_end + 1);
}

template <std::size_t count>
bool IsRecordOf(std::string_view record, const std::string_view (&lines)[count]) {
  const std::string_view message = RecordMessage(record);
  for (std::string_view line : lines) {
    if (message.starts_with(line)) return true;
  }
  return false;
}

bool IsExport(CommandKind kind) {
  return kind == CommandKind::kExport || kind == CommandKind::kExportInstall;
}

// export --create: a file that is not there is made first, holding only the
// root element (*made tells). One that is there is exported into as it is.
bool CreateConfigurationFile(const Session& session, const std::string& file, bool* made) {
  *made = false;
  std::error_code status;
  const std::filesystem::path path = CommandLinePath(file);
  if (std::filesystem::exists(std::filesystem::symlink_status(path, status))) return true;
  std::string reason;
  if (!tvx::files::WriteContent(file, std::string(kNewConfigurationFile), &reason)) {
    PrintError(session, "cannot create " + file + ": " + reason);
    return false;
  }
  *made = true;
  return true;
}

// A file that export --create made for an export that then failed goes again,
// so that a failed command leaves no file behind; the module leaves the file
// as it is when it fails, and anything else in it now is not avconfig's.
void RemoveCreatedConfigurationFile(const Session& session, const std::string& file) {
  const std::filesystem::path path = CommandLinePath(file);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (in.is_open()) content << in.rdbuf();
  in.close();
  std::error_code status;
  if (content.str() != kNewConfigurationFile || !std::filesystem::remove(path, status)) return;
  PrintError(session, "removed " + file + " again, which --create had made for this export");
}

// The module takes a file's name as UTF-16 text, and opens it by that text's
// narrow form. A name whose bytes are not UTF-8 (a file name elsewhere than on
// Windows may hold any bytes) has no such text: converted, it would name
// another file, one with U+FFFD in its place.
bool IsTextName(std::string_view name) {
  while (!name.empty()) {
    const std::size_t length = tvx::cp::DecodeUtf8(name).length;
    if (length == 0) return false;
    name.remove_prefix(length);
  }
  return true;
}

constexpr const char* kNotTextName =
    "the file's name is not UTF-8 text, so the module cannot be handed it (it would open another file)";

// The log observer that StartSession registers; context is the Session given there. The record is
// copied into the session, so RunModuleCommand can look through the records after the call has
// returned.
void OnLogRecord(void* context, const char* record_utf8) {
  auto* session = static_cast<Session*>(context);
  if (session->globals.verbose) std::fputs(record_utf8, stderr);
  session->log_records.emplace_back(record_utf8);
}

// The module's log goes to a file in the log folder; where the folder takes
// no file the module logs nothing and says nothing, so avconfig tries the
// file once, before the first call, and warns. It is opened as the module
// opens it, through the settings library, so that a log file made here is
// the one the module would make (0600 where files have modes).
void CheckLogFolder(Session& session) {
  if (session.log_dir_checked) return;
  session.log_dir_checked = true;
  errno = 0;
  const kx_log probe = log_initialize(LibraryText(kModuleLogName));
  if (probe != nullptr) {
    log_deinitialize(probe);
    return;
  }
  const std::string reason = errno != 0 ? std::strerror(errno) : "the log file cannot be opened";
  PrintError(session, "warning: the log folder " + session.log_dir + " cannot be written (" + reason +
                          "): the module's log is lost; --verbose copies it to standard error");
}

// Opens the store at the first command that needs it. A failed attempt leaves store_open false, so
// the next command of a batch tries again.
bool EnsureStore(Session& session) {
  if (session.store_open) return true;
  std::string message;
  if (!OpenStore(&message)) {
    PrintError(session, message);
    return false;
  }
  session.store_open = true;
  return true;
}

// What the module's entry points take, in the platform's character type.
struct ModuleArguments {
  // These are borrowed pointers into strings that RunModuleCommand holds for the length of the
  // call.
  const trevaux_char* file;
  const trevaux_char* operation;
  const trevaux_char* caller_id;
  const trevaux_char* pass_phrase;
};
using ModuleCall = int32_t (*)(const ModuleArguments& arguments);

// This adapter and the next three give entry points with different parameter lists one signature,
// so that RunModule can take any of them as its template argument.
int32_t CallExport(const ModuleArguments& a) { return ExportToXml(a.file, a.caller_id, a.pass_phrase); }
// The operation is fixed here, and a.operation goes unread.
int32_t CallExportInstall(const ModuleArguments& a) {
  return AdvancedOp(a.file, ModuleText(u"export-install"), a.caller_id, a.pass_phrase);
}
int32_t CallImport(const ModuleArguments& a) { return ImportFromXml(a.file, a.caller_id, a.pass_phrase); }
int32_t CallOperation(const ModuleArguments& a) {
  return AdvancedOp(a.file, a.operation, a.caller_id, a.pass_phrase);
}

int RunModuleCommand(Session& session, const CommandRequest& request, ModuleCall module_call) {
  const CommandEntry& entry = CommandOf(request.kind);
  if (!IsTextName(request.file)) {
    PrintError(session, std::string(entry.name) + " of " + request.file + " failed: " + kNotTextName);
    return kExitFailed;
  }
  if (!EnsureStore(session)) return kExitFailed;
  SecretText pass_phrase;
  std::string error;
  if (!LoadPassPhrase(request.pass_phrase_file, &pass_phrase, &error)) {
    PrintError(session, error);
    return kExitFailed;
  }
  bool file_made = false;
  if (request.create && !CreateConfigurationFile(session, request.file, &file_made)) return kExitFailed;
  CheckLogFolder(session);
  const std::u16string file = tvx::cp::Utf8ToUtf16(request.file);
  const std::u16string caller_id = tvx::cp::Utf8ToUtf16(request.caller_id);
  const std::u16string operation = tvx::cp::Utf8ToUtf16(request.operation);

  session.log_records.clear();
  const ModuleArguments arguments{ModuleText(file.c_str()), ModuleText(operation.c_str()),
                                  ModuleText(caller_id.c_str()), ModuleText(pass_phrase.get())};
  const auto call = [&]() -> int32_t { return module_call(arguments); };
  int32_t result = 0;
  if (request.dry_run) {
    DryRunReport report;
    report.command = entry.name;
    if ((entry.takes & kTakesOperation) != 0) report.command += " " + request.operation;
    report.file = request.file;
    std::string dry_run_error;
    if (!RunDryRun(call, &report, &dry_run_error)) {
      PrintError(session, dry_run_error);
      session.log_records.clear();
      return kExitFailed;
    }
    result = report.result;
    report.log = session.log_records;
    const std::string text = request.json ? FormatDryRunJson(report) : FormatDryRunText(report);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  } else {
    result = call();
  }

  bool failure_reported = false;
  for (const std::string& record : session.log_records) {
    const bool failure = IsRecordOf(record, kFailureLines);
    if (!failure && !IsRecordOf(record, kWarningLines)) continue;
    // With --verbose the line is already on standard error.
    if (!session.globals.verbose) {
      PrintError(session, (failure ? std::string(entry.name) + " failed: " : std::string("warning: ")) +
                              std::string(WithoutLineEnd(RecordMessage(record))));
    }
    failure_reported |= failure;
  }
  session.log_records.clear();
  if (file_made && (failure_reported || result != 0)) RemoveCreatedConfigurationFile(session, request.file);
  if (failure_reported && IsExport(request.kind) && !request.create) {
    std::error_code status;
    if (!std::filesystem::exists(std::filesystem::symlink_status(CommandLinePath(request.file), status))) {
      PrintError(session,
                 std::string(entry.name) +
                     " writes the antivirus section into an existing configuration file; 'avconfig " +
                     entry.name + " --create " + request.file +
                     "' first makes one that holds only the root element");
    }
  }
  if (failure_reported) return kExitFailed;
  if (result != 0) {
    PrintError(session, std::string(entry.name) + " of " + request.file + " failed (result " +
                            std::to_string(result) + "; the module's log is in " + session.log_dir + ")");
    return kExitFailed;
  }
  return kExitSuccess;
}

// A module command of the table.
template <ModuleCall module_call>
int RunModule(Session& session, const CommandRequest& request) {
  // The entry point is bound at compile time. Each instance is therefore a plain function that
  // fits the run pointer of a table row.
  return RunModuleCommand(session, request, module_call);
}

// A finding as "FILE:LINE: ELEMENT: MESSAGE", as compilers name their places.
std::string FindingLine(const std::string& file, const check::Finding& finding) {
  std::string line = file + ":";
  if (finding.line > 0) line += std::to_string(finding.line) + ":";
  line += " ";
  if (!finding.element.empty()) line += finding.element + ": ";
  return line + finding.message + "\n";
}

int RunCheck(Session& session, const CommandRequest& request) {
  check::Result checked;
  if (IsTextName(request.file)) {
    checked = check::CheckFile(request.file);
  } else {
    checked.findings.push_back({0, "", "file", std::string(kNotTextName) + ": an import fails"});
  }
  if (checked.status != check::Result::Status::kChecked) {
    PrintError(session, checked.message);
    return kExitFailed;
  }
  std::string out;
  if (request.json) {
    out = "{\"file\":" + QuotedText(request.file) + ",\"findings\":[";
    for (std::size_t i = 0; i < checked.findings.size(); ++i) {
      const check::Finding& finding = checked.findings[i];
      out += (i == 0 ? "{" : ",{") + std::string("\"line\":") + std::to_string(finding.line) +
             ",\"element\":" + QuotedText(finding.element) + ",\"kind\":" + QuotedText(finding.kind) +
             ",\"message\":" + QuotedText(finding.message) + "}";
    }
    out += "]}\n";
  } else {
    for (const check::Finding& finding : checked.findings) out += FindingLine(request.file, finding);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0) {
    PrintError(session, "cannot write to standard output");
    return kExitFailed;
  }
  return checked.findings.empty() ? kExitSuccess : kExitFailed;
}

int RunRegImport(Session& session, const CommandRequest& request) {
  if (!EnsureStore(session)) return kExitFailed;
  const std::filesystem::path path = CommandLinePath(request.file);
  std::error_code status;
  std::ifstream in;
  const bool regular = std::filesystem::is_regular_file(path, status);
  errno = 0;
  if (regular) in.open(path, std::ios::binary);
  const int open_error = errno;
  std::ostringstream read;
  if (in.is_open()) read << in.rdbuf();
  if (!in.is_open() || in.bad()) {
    std::string why = "it cannot be read";
    // Where the system cannot even tell whether the file is there (a loop of
    // symbolic links, a folder on the way that may not be searched), its
    // reason is the one to give.
    std::error_code lookup;
    const bool there = std::filesystem::exists(path, lookup);
    if (lookup) {
      why = lookup.message();
    } else if (!there) {
      why = "no such file";
    } else if (std::filesystem::is_directory(path, status)) {
      why = "it is a folder, not a file";
    } else if (!regular) {
      why = "it is not a regular file";
    } else if (open_error != 0) {
      why = std::strerror(open_error);
    }
    PrintError(session, "cannot read " + request.file + ": " + why);
    return kExitFailed;
  }
  const std::string content = read.str();
  tvx::regtext::Error error;
  if (!tvx::regtext::Import(content, &error)) {
    const std::string where = error.line > 0 ? "line " + std::to_string(error.line) + ": " : "";
    PrintError(session, request.file + ": " + where + error.message + " (nothing applied)");
    return kExitFailed;
  }
  return kExitSuccess;
}

int RunRegExport(Session& session, const CommandRequest& request) {
  if (!EnsureStore(session)) return kExitFailed;
  // The destination chooses the form: -o gets the editor's file form, standard output the plain
  // text form.
  const tvx::regtext::Form form =
      request.output_file.has_value() ? tvx::regtext::Form::kEditorFile : tvx::regtext::Form::kText;
  std::string text;
  tvx::regtext::Error error;
  std::vector<std::u16string> left_out;
  if (!tvx::regtext::Export(tvx::cp::Utf8ToUtf16(request.reg_key), form, &text, &error, &left_out)) {
    PrintError(session, "reg export " + request.reg_key + ": " + error.message);
    return kExitFailed;
  }
  // As the registry editor does, the export goes on without the keys the
  // system does not let this account read; each is named, so that nobody
  // takes the text for all of the machine.
  for (const std::u16string& key : left_out) {
    PrintError(session, "reg export " + request.reg_key + ": left out " + tvx::cp::Utf16ToUtf8(key) +
                            " and everything below it: the system does not let this account read it");
  }
  if (request.output_file.has_value()) {
    std::string reason;
    // Written as the module saves its configuration file: an earlier
    // export in F stays whole until the new one is all there.
    if (!tvx::files::WriteContent(*request.output_file, text, &reason)) {
      PrintError(session, "cannot write " + *request.output_file + ": " + reason);
      return kExitFailed;
    }
    return kExitSuccess;
  }
  // Both calls are checked, because fwrite may only fill the stream's buffer and a full disk or
  // closed pipe may then show first at the flush.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    PrintError(session, "cannot write to standard output");
    return kExitFailed;
  }
  return kExitSuccess;
}

// Returns -1 for anything but a hexadecimal digit, since 0 is a valid digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "EncX " and two hexadecimal digits a byte.
bool DecodeEncryptedValue(std::string_view text, std::string* bytes) {
  // For "EncX 4A6f" the prefix is cut off and four digits remain: 4 * 16 + 10 = 74 and 6 * 16 + 15
  // = 111, the bytes 0x4A and 0x6F. The prefix must match in case, the digits need not. A prefix
  // with nothing after it or an odd number of digits is refused. After a bad digit bytes holds
  // what came before it, so a caller must not use it when the result is false.
  if (!text.starts_with(kEncryptedPrefix)) return false;
  text.remove_prefix(kEncryptedPrefix.size());
  if (text.empty() || text.size() % 2 != 0) return false;
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

int RunDecrypt(Session& session, const CommandRequest& request) {
  std::string encrypted;
  // The library takes 32-bit lengths; the size test keeps the casts below from cutting a longer
  // one short.
  if (!DecodeEncryptedValue(request.text, &encrypted) || encrypted.size() > UINT32_MAX) {
    PrintError(session, "not an encrypted value: it must read \"EncX \" followed by hexadecimal digits");
    return kExitFailed;
  }
  SecretText pass_phrase;
  std::string error;
  if (!LoadPassPhrase(request.pass_phrase_file, &pass_phrase, &error)) {
    PrintError(session, error);
    return kExitFailed;
  }
  // Must match the limit used for encryption: with a pass phrase of 200 units only the first 127
  // went into the value.
  pass_phrase.Truncate(kPassPhraseUnits);

  // The plain text is never longer than what encrypts it.
  SecretBytes plain(encrypted.size() + 1);
  // Goes in as the room offered, one byte less than the buffer has, and is read back below as the
  // length of the plain text.
  auto plain_length = static_cast<uint32_t>(encrypted.size());
  const int32_t result = decrypt_buffer(
      reinterpret_cast<const uint8_t*>(encrypted.data()), static_cast<uint32_t>(encrypted.size()),
      reinterpret_cast<uint8_t*>(plain.data()), &plain_length, LibraryText(pass_phrase.get()));
  // The length is tested as well as the result, because the write below trusts it to stay inside
  // the buffer.
  if (result != 0 || plain_length > encrypted.size()) {
    PrintError(session, "the value cannot be decrypted: wrong pass phrase, or the value was changed");
    return kExitFailed;
  }
  // Written by length and not as a C string, so a zero byte in the plain text does not end the
  // output early.
  std::fwrite(plain.data(), 1, plain_length, stdout);
  std::fputc('\n', stdout);
  if (std::fflush(stdout) != 0) {
    PrintError(session, "cannot write to standard output");
    return kExitFailed;
  }
  return kExitSuccess;
}

}  // namespace

int StartSession(Session* session) {
  std::string message;
  if (!SelectStore(session->globals.store, &message)) {
    ReportUsageError(*session, message);
    return kExitUsage;
  }
  session->log_dir = session->globals.log_dir.value_or(DefaultLogDir());
  if (session->globals.log_dir.has_value()) {
    // A missing folder is made, as the store's own folder is.
    std::error_code ignored;
    std::filesystem::create_directories(CommandLinePath(session->log_dir), ignored);
  }
  kx_set_log_dir(session->log_dir.c_str());
  kx_set_log_observer(&OnLogRecord, session);
  return kExitSuccess;
}

// Has to run before the session is destroyed, or a later record would be written through a
// dangling pointer.
void EndSession(Session*) { kx_set_log_observer(nullptr, nullptr); }

std::span<const CommandEntry> CommandTable() {
  static constexpr CommandEntry kCommands[] = {
      {CommandKind::kExport, "export",
       "write the machine's antivirus settings into FILE, an\n"
       "existing configuration file; --create first makes\n"
       "FILE, holding only the root element, when it is not\n"
       "there",
       kTakesFile | kTakesModuleOptions | kTakesCreate, &RunModule<CallExport>},
      {CommandKind::kExportInstall, "export-install", "the same, with the last-scan time (install export)",
       kTakesFile | kTakesModuleOptions | kTakesCreate, &RunModule<CallExportInstall>},
      {CommandKind::kImport, "import",
       "apply the antivirus settings of FILE; with --dry-run\n"
       "list what it would change and change nothing",
       kTakesFile | kTakesModuleOptions | kTakesDryRun | kTakesJson, &RunModule<CallImport>},
      {CommandKind::kOperation, "op",
       "run an advanced operation (export-install, gwb_import,\n"
       "epc_unregistered; any other name imports)",
       kTakesOperation | kTakesFile | kTakesModuleOptions | kTakesDryRun | kTakesJson,
       &RunModule<CallOperation>},
      {CommandKind::kCheck, "check",
       "judge FILE itself: report what an import would not\n"
       "take from it as written (exit 1 when there is\n"
       "anything), whatever this machine holds; import\n"
       "--dry-run judges it against this machine",
       kTakesFile | kTakesJson, &RunCheck},
      {CommandKind::kRegImport, "reg import", "apply a .reg file to the machine's registry", kTakesFile,
       &RunRegImport},
      {CommandKind::kRegExport, "reg export",
       "print KEY (default HKEY_LOCAL_MACHINE) and everything\n"
       "below it as a .reg file, or write it to the file F in\n"
       "the registry editor's own encoding",
       kTakesKey | kTakesOutput, &RunRegExport},
      {CommandKind::kDecrypt, "decrypt", "print the plain text of an \"EncX ...\" value",
       kTakesText | kTakesModuleOptions, &RunDecrypt},
      {CommandKind::kBatch, "batch",
       "read commands from standard input, one a line, and\n"
       "run them all in this one process; --status-lines\n"
       "prints \"status N\" after each command's output",
       kTakesStatusLines, nullptr},
  };
  return kCommands;
}

const CommandEntry& CommandOf(CommandKind kind) {
  for (const CommandEntry& entry : CommandTable()) {
    if (entry.kind == kind) return entry;
  }
  // Every kind has its entry; the table is the one place that names them.
  std::abort();
}

namespace {

int RunOneCommand(Session& session, const CommandRequest& request) {
  const CommandEntry& entry = CommandOf(request.kind);
  // A null run marks batch, which is refused as wrong usage instead of being called through the
  // null pointer.
  if (entry.run != nullptr) return entry.run(session, request);
  ReportUsageError(session, "batch cannot run inside batch");
  return kExitUsage;
}

}  // namespace

// The warning is asked for after each command, failed ones included, and does not alter the exit
// status.
int RunCommand(Session& session, const CommandRequest& request) {
  const int status = RunOneCommand(session, request);
  if (const std::string warning = TakeMachineWarning(); !warning.empty()) {
    PrintError(session, "warning: " + warning);
  }
  return status;
}

void ReportUsageError(const Session& session, const std::string& message) {
  PrintError(session, message);
  std::fputs(UsageHint(), stderr);
}

}  // namespace avconfig
