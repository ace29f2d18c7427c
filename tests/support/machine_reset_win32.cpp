// A fresh machine on Windows: the tests share the system registry, so the
// keys of the client and of the module's own settings are deleted before
// each test (the tests of one build run one at a time).
#include <tvx/codepage.h>
#include <tvx/registry.h>
#include <windows.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

#include "support/emulated_wmi_win32.h"
#include "support/handle_count_win32.h"
#include "support/machine_reset.h"

namespace tvx::test {
namespace {

void DeleteMachineKey(const char16_t* path) {
  const long status = tvx::reg::DeleteKeyTree(tvx::reg::LocalMachine(), path);
  if (status != tvx::reg::kOk && status != tvx::reg::kFileNotFound) {
    throw std::runtime_error("cannot clean the registry key HKLM\\" + tvx::cp::Utf16ToUtf8(path));
  }
}

}  // namespace

std::filesystem::path MakeTemporaryFolder() {
  std::random_device entropy;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = base / ("trevaux-test-" + std::to_string(entropy()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) return candidate;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

void StartFreshMachine(const std::filesystem::path&) {
  // The module's code is linked into the tests, its string resources are in
  // trevaux.dll; with the DLL loaded the module finds them by its file name,
  // as it does in the client's process. It stays loaded for the process.
  static const HMODULE resources = ::LoadLibraryW(L"trevaux.dll");
  if (resources == nullptr) throw std::runtime_error("cannot load trevaux.dll");
  // The security center serves the products of the emulation keys, through
  // the module's real WMI client code; COM stays initialised for the
  // process, which the locator's registration needs.
  static const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) throw std::runtime_error("cannot initialise COM");
  wmi::ServeProducts(&wmi::EmulationKeys());
  DeleteMachineKey(u"software\\Vellmar");
  DeleteMachineKey(u"SOFTWARE\\Trevaux");
}

// A test that served other products leaves them to no later test.
void LeaveMachine(const std::filesystem::path&) { wmi::ServeProducts(&wmi::EmulationKeys()); }

std::vector<std::u16string> MachineDumpKeys() {
  std::vector<std::u16string> keys;
  for (const char16_t* path : {u"software\\Vellmar", u"SOFTWARE\\Trevaux"}) {
    tvx::reg::ScopedKey key;
    if (tvx::reg::OpenKey(tvx::reg::LocalMachine(), path, tvx::reg::kKeyRead, &key) != tvx::reg::kOk)
      continue;
    keys.push_back(std::u16string(u"HKEY_LOCAL_MACHINE\\") + path);
  }
  return keys;
}

bool ServicesAreEmulated() { return false; }

std::size_t OpenHandleCount() { return ProcessHandleCount() + tvx::reg::OpenKeyCount(); }

bool SecurityCenterIsEmulated() { return true; }

bool MachineIsStore() { return false; }

std::filesystem::path DefaultLogFolder(const std::filesystem::path&) {
  const wchar_t* program_data = ::_wgetenv(L"ProgramData");
  if (program_data == nullptr) throw std::runtime_error("ProgramData is not set");
  return std::filesystem::path(program_data) / L"Trevaux" / L"logs";
}

namespace {

std::wstring WideName(const char* name) {
  const std::u16string utf16 = tvx::cp::Utf8ToUtf16(name);
  return std::wstring(utf16.begin(), utf16.end());
}

}  // namespace

// Through the C runtime, whose copy of the environment the library reads.
void SetEnvironmentPath(const char* name, const std::filesystem::path& value) {
  if (::_wputenv_s(WideName(name).c_str(), value.c_str()) != 0) {
    throw std::runtime_error("cannot set the environment");
  }
}

void UnsetEnvironment(const char* name) { ::_wputenv_s(WideName(name).c_str(), L""); }

std::string PathUtf8(const std::filesystem::path& path) { return tvx::cp::Utf16ToUtf8(path.u16string()); }

std::u16string PathUtf16(const std::filesystem::path& path) { return path.u16string(); }

}  // namespace tvx::test
