// Child processes on Windows: CreateProcessW with a command line that the
// child's CommandLineToArgvW (or C runtime) splits back into exactly the
// words given, a sorted UTF-16 environment block, and its standard handles
// on files in the child's folder.
// windows.h comes first: the other Windows headers build on it.
#include <windows.h>

#include <gtest/gtest.h>
#include <tvx/codepage.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>

#include "support/child_process.h"

namespace tvx::test {
namespace {

std::wstring Wide(std::string_view utf8) {
  const std::u16string utf16 = tvx::cp::Utf8ToUtf16(utf8);
  return std::wstring(utf16.begin(), utf16.end());
}

std::string Utf8(std::wstring_view wide) {
  return tvx::cp::Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

// One word of the command line as the C runtime and CommandLineToArgvW read
// it back: quoted when it is empty or holds a blank or a quote; inside the
// quotes a quote is escaped with a backslash, and the backslashes right
// before a quote (also the closing one) are doubled. Other backslashes stand
// for themselves.
void AppendArgument(std::wstring_view word, std::wstring* line) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line->append(word);
    return;
  }
  line->push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes * 2, L'\\');
  line->push_back(L'"');
}

// The program's name is read by other rules: up to the next quote when it
// starts with one, with no escapes; a path holds no quote, so plain quotes do.
std::wstring CommandLine(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program + L"\"";
  for (const std::string& arg : args) {
    line.push_back(L' ');
    AppendArgument(Wide(arg), &line);
  }
  return line;
}

// The name of an entry "NAME=value"; a leading '=' belongs to the name (the
// per-drive folders "=C:=C:\..." are such entries).
std::wstring_view EntryName(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

bool SameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

bool NameBefore(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_LESS_THAN;
}

// The variables the system's own code reads in every process: where Windows
// and its DLLs are, the profile folders, the temporary folder. A program
// started without them fails in ways that have nothing to do with what a
// test looks at (no temporary folder, no DPAPI profile, no system DLLs
// found), so they are carried over from this process when the test's
// environment does not set them. Nothing else is: a test's environment stays
// what it says (no pass phrase or log folder of the runner's leaks in). The
// emulator's own settings (WINEPREFIX, WINEDEBUG, ...) are carried over as
// well: without them the child would print the emulator's messages to the
// standard error the tests compare.
constexpr std::wstring_view kSystemVariables[] = {L"SystemRoot",
                                                  L"SystemDrive",
                                                  L"windir",
                                                  L"PATH",
                                                  L"PATHEXT",
                                                  L"ComSpec",
                                                  L"ProgramData",
                                                  L"ProgramFiles",
                                                  L"ProgramW6432",
                                                  L"CommonProgramFiles",
                                                  L"TEMP",
                                                  L"TMP",
                                                  L"USERPROFILE",
                                                  L"APPDATA",
                                                  L"LOCALAPPDATA",
                                                  L"ALLUSERSPROFILE",
                                                  L"PUBLIC",
                                                  L"USERNAME",
                                                  L"USERDOMAIN",
                                                  L"COMPUTERNAME",
                                                  L"NUMBER_OF_PROCESSORS",
                                                  L"PROCESSOR_ARCHITECTURE"};

bool CarriedOver(std::wstring_view name) {
  if (name.size() > 4 && SameName(name.substr(0, 4), L"WINE")) return true;
  return std::any_of(std::begin(kSystemVariables), std::end(kSystemVariables),
                     [name](std::wstring_view system) { return SameName(name, system); });
}

std::vector<std::wstring> ThisEnvironment() {
  std::vector<std::wstring> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
    entries.emplace_back(entry);
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// The environment block CreateProcessW takes: "NAME=value" entries, each
// ended by a null, sorted by name without regard to case, one more null at
// the end. A name given twice keeps its last value, as an added entry is
// meant to override an inherited one.
std::wstring EnvironmentBlock(const std::vector<std::string>& environment) {
  std::vector<std::wstring> entries;
  const auto add = [&entries](std::wstring entry) {
    const std::wstring_view name = EntryName(entry);
    const auto same = std::find_if(entries.begin(), entries.end(), [name](const std::wstring& other) {
      return SameName(EntryName(other), name);
    });
    if (same != entries.end()) {
      *same = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  };
  for (const std::string& entry : environment) add(Wide(entry));
  for (std::wstring& inherited : ThisEnvironment()) {
    const std::wstring_view name = EntryName(inherited);
    if (!CarriedOver(name)) continue;
    const bool given = std::any_of(entries.begin(), entries.end(), [name](const std::wstring& entry) {
      return SameName(EntryName(entry), name);
    });
    if (!given) entries.push_back(std::move(inherited));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return NameBefore(EntryName(a), EntryName(b));
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// A handle the child inherits as one of its standard handles.
HANDLE OpenInheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The children started and not yet waited for, by process id. Holding the
// process handle keeps the id from being given to another process, so the
// id is a key that stays unique until WaitProcess lets go of it.
std::mutex children_mutex;
std::map<int, HANDLE>& Children() {
  static std::map<int, HANDLE> children;
  return children;
}

}  // namespace

Child StartProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, const std::filesystem::path& folder,
                   const std::filesystem::path& stdin_path) {
  Child child;
  child.out = folder / ".child-out";
  child.err = folder / ".child-err";

  // A program given with a folder is taken as this process opens files of
  // that name (the build's paths are absolute, and resolve against this
  // process's drive); a bare name is looked up as CreateProcessW does.
  const bool has_folder = program.find_first_of("/\\") != std::string::npos;
  const std::wstring program_path =
      has_folder ? std::filesystem::absolute(std::filesystem::path(Wide(program))).wstring() : Wide(program);
  std::wstring command_line = CommandLine(program_path, args);
  std::wstring block = EnvironmentBlock(environment);
  const std::wstring input =
      stdin_path == std::filesystem::path("/dev/null") ? std::wstring(L"NUL") : stdin_path.wstring();

  const HANDLE in = OpenInheritable(input, GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = OpenInheritable(child.out.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = OpenInheritable(child.err.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  const auto close_all = [&] {
    for (HANDLE handle : {in, out, err}) {
      if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
  };
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open the standard handles of " << program << ": error " << ::GetLastError();
    close_all();
    return child;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // Every inheritable handle of this process goes to the child; the tests
  // start their children from one thread, so these three are the only ones
  // open at the time.
  const BOOL started = ::CreateProcessW(has_folder ? program_path.c_str() : nullptr, command_line.data(),
                                        nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                                        folder.wstring().c_str(), &startup, &process);
  const DWORD error = ::GetLastError();
  close_all();
  if (!started) {
    ADD_FAILURE() << "cannot start " << program << ": error " << error;
    return child;
  }
  ::CloseHandle(process.hThread);
  child.pid = static_cast<int>(process.dwProcessId);
  const std::lock_guard<std::mutex> lock(children_mutex);
  Children()[child.pid] = process.hProcess;
  return child;
}

// The child's exit code; a child ended by an exception has the exception's
// code (0xC0000005 and the like, negative as an int).
int WaitProcess(const Child& child) {
  HANDLE process = nullptr;
  {
    const std::lock_guard<std::mutex> lock(children_mutex);
    const auto found = Children().find(child.pid);
    if (found == Children().end()) return -1;
    process = found->second;
    Children().erase(found);
  }
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 || !::GetExitCodeProcess(process, &code)) {
    ADD_FAILURE() << "cannot wait for process " << child.pid << ": error " << ::GetLastError();
  }
  ::CloseHandle(process);
  return static_cast<int>(code);
}

std::vector<std::string> InheritedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (const std::wstring& entry : ThisEnvironment()) environment.push_back(Utf8(entry));
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// No sanitizers run on the Windows build.
std::vector<std::string> SanitizerEnvironment() { return {}; }

}  // namespace tvx::test
