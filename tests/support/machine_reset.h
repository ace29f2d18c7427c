// What a fresh machine means on each platform: a store file of its own on the
// builds with the machine store (machine_reset_posix.cpp), the cleaned system
// registry on Windows (machine_reset_win32.cpp).
#pragma once

#include <trevaux/trevaux.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tvx::test {

// A new, empty folder for one test.
std::filesystem::path MakeTemporaryFolder();

// Gives the test a machine without the client's or the emulation's keys.
void StartFreshMachine(const std::filesystem::path& dir);
// Lets go of the test's machine.
void LeaveMachine(const std::filesystem::path& dir);

// True where the installer, the security center, file version resources,
// string resources and the UI language are the stand-ins described by the
// emulation keys; false where they are the system's own (Windows).
bool ServicesAreEmulated();

// True where the security center's products are those of the emulation keys:
// on every build (on Windows, the tests' in-process WMI serves them to the
// module's real WMI client code). The company names of product files are
// emulated only where ServicesAreEmulated().
bool SecurityCenterIsEmulated();

// What a test must leave as it found it: the keys open through the registry
// interface, and on Windows every handle of the process besides (the
// system's registry keys, files and the rest).
std::size_t OpenHandleCount();

// True where HKEY_LOCAL_MACHINE is the test's own machine store file (and
// files carry POSIX modes); false on the system registry of Windows.
bool MachineIsStore();

// The folder the settings library logs to when none was set and
// AVCONFIG_LOG_DIR is unset: the machine store's folder (the test's folder),
// or %ProgramData%\Trevaux\logs on Windows.
std::filesystem::path DefaultLogFolder(const std::filesystem::path& dir);

// Sets or removes a variable of the process environment, as the settings
// library reads it.
void SetEnvironmentPath(const char* name, const std::filesystem::path& value);
void UnsetEnvironment(const char* name);

// What "everything below HKEY_LOCAL_MACHINE" means for a test's look at the
// whole machine: the root itself on the store, the keys tests write on a real
// registry (those that exist).
std::vector<std::u16string> MachineDumpKeys();

// A path as UTF-8 (the settings library's folders) and as UTF-16 (the
// module's file paths).
std::string PathUtf8(const std::filesystem::path& path);
std::u16string PathUtf16(const std::filesystem::path& path);

// The module's texts are UTF-16 everywhere; trevaux_char is wchar_t on
// Windows.
inline const trevaux_char* Wide(const char16_t* text) { return reinterpret_cast<const trevaux_char*>(text); }

}  // namespace tvx::test
