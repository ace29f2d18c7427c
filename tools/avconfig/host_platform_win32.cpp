// avconfig's platform steps on Windows (host_platform.h): the system registry,
// the command line in UTF-16 and the DLL's version resource.

#include "host_platform.h"
#include "pass_phrase.h"

// windows.h comes first: the other Windows headers build on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <kxsettings.h>
#include <shellapi.h>
#include <trevaux/trevaux.h>
#include <tvx/codepage.h>
#include <tvx/registry.h>
#include <winver.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace avconfig {
namespace {

std::string Utf8(const wchar_t* text) {
  return tvx::cp::Utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text), std::wcslen(text)));
}

}  // namespace

void PrepareStandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void IgnoreFileSizeSignal() {}

bool SlashOptions() { return true; }

// The narrow argv of a Windows program is in the ANSI code page; the words
// are taken from the UTF-16 command line instead, so that no character is
// lost.
std::vector<std::string> CommandLineWords(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> words;
  for (int i = 1; i < count; ++i) words.push_back(Utf8(wide[i]));
  ::LocalFree(wide);
  return words;
}

bool SelectStore(const std::optional<std::string>& requested, std::string* message) {
  if (requested.has_value()) {
    *message = "--store is not available on Windows: the settings live in the system registry";
    return false;
  }
  return true;
}

// What the registry says of a unit of work a killed process left: on
// standard error and in the module's log.
void ReportUnitOfWorkNote(const std::string& note) {
  if (note.empty()) return;
  std::fprintf(stderr, "avconfig: %s\n", note.c_str());
  const std::u16string text(note.begin(), note.end());
  kx_log log = log_initialize(reinterpret_cast<const kx_char*>(u"KX_CONFIGD"));
  if (log == nullptr) return;
  log_info(log, reinterpret_cast<const kx_char*>((u"Registry: " + text + u"\n").c_str()));
  log_deinitialize(log);
}

// Work on the registry that a killed process left is finished (or, cut
// short, dropped) before the command reads or writes anything: beginning a
// unit of work does that.
bool OpenStore(std::string* message) {
  long status = tvx::reg::kOk;
  {
    const tvx::reg::CallScope unit_of_work;
    status = unit_of_work.Status();
  }
  ReportUnitOfWorkNote(tvx::reg::TakeUnitOfWorkNote());
  if (status == tvx::reg::kOk) return true;
  *message =
      "the machine's registry holds changes of an earlier call that cannot be finished (Windows error " +
      std::to_string(status) + "); nothing was read or changed";
  return false;
}

std::string TakeMachineWarning() { return tvx::reg::TakeUnitOfWorkNote(); }

std::string DefaultLogDir() {
  if (const wchar_t* from_environment = ::_wgetenv(L"AVCONFIG_LOG_DIR");
      from_environment != nullptr && *from_environment != 0) {
    return Utf8(from_environment);
  }
  const wchar_t* program_data = ::_wgetenv(L"ProgramData");
  const std::string base =
      program_data != nullptr && *program_data != 0 ? Utf8(program_data) : "C:\\ProgramData";
  return base + "\\Trevaux\\logs";
}

const char* GlobalOptionsSynopsis() { return "[--log-dir DIR] [--verbose]"; }

const char* GlobalOptionsHelp() {
  return "Global options:\n"
         "  --log-dir DIR            where the module's log goes (default\n"
         "                           %AVCONFIG_LOG_DIR%, else %ProgramData%\\Trevaux\\logs)\n"
         "  --verbose                also copy every log line of a call to standard error\n"
         "\n"
         "Every option may also be written with a slash: /? and /help for the help,\n"
         "/verbose, /log-dir:DIR. Any other word that begins with a slash is a path.\n"
         "\n"
         "The settings are those of this machine's registry: this build has no\n"
         "machine store, and --store is refused.\n"
         "\n"
         "Environment:\n"
         "  AVCONFIG_LOG_DIR         the log folder when --log-dir is not given\n"
         "  ProgramData              the system's program data folder, below which the\n"
         "                           log goes without either\n"
         "  AVCONFIG_PASS_PHRASE     the pass phrase when --pass-phrase-file is not given\n";
}

ModuleVersion LoadedModuleVersion() {
  ModuleVersion loaded;
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ExportToXml), &module)) {
    return loaded;
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return loaded;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  loaded.file = Utf8(path.c_str());
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return loaded;
  std::vector<unsigned char> data(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return loaded;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) ||
      fixed_size < sizeof(VS_FIXEDFILEINFO)) {
    return loaded;
  }
  loaded.version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                   std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                   std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                   std::to_string(LOWORD(fixed->dwFileVersionLS));
  return loaded;
}

void WipeSecret(void* memory, std::size_t size) { ::SecureZeroMemory(memory, size); }

int OpenSecretFile(const std::string& path, std::string* error) {
  const int fd = path == "-" ? 0 : _wopen(CommandLinePath(path).c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) *error = std::strerror(errno);
  return fd;
}

long ReadSecretFile(int fd, char* buffer, std::size_t size, std::string* error) {
  const int got = _read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
  if (got < 0) *error = std::strerror(errno);
  return got;
}

void CloseSecretFile(int fd) {
  if (fd != 0) _close(fd);
}

bool ReadEnvironmentSecret(const char* name, SecretText* secret) {
  const std::wstring wide_name(name, name + std::strlen(name));
  // The value can change between the size query and the read; a value that
  // grew in between is asked for again.
  DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  while (needed > 0) {
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[needed]);
    const DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.get(), needed);
    if (got < needed) {
      *secret = SecretText::FromUtf16(reinterpret_cast<const char16_t*>(buffer.get()), got);
      ::SecureZeroMemory(buffer.get(), needed * sizeof(wchar_t));
      return true;
    }
    ::SecureZeroMemory(buffer.get(), needed * sizeof(wchar_t));
    needed = got;
  }
  return false;
}

}  // namespace avconfig
