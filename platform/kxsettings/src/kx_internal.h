// Shared pieces of the settings library's sources: key paths, text
// conversions and registry access on top of tvx::reg. Nothing here is
// exported.
#pragma once

#include <kxsettings.h>
#include <kxsettings_layout.h>
#include <tvx/call_counts.h>
#include <tvx/registry.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// Keys that describe the simulated machine (the client's keys and the
// library's own are in kxsettings_layout.h).
inline constexpr const char16_t* kEmulationKey = u"SOFTWARE\\Trevaux\\Emulation";
inline constexpr const char16_t* kComponentsKey = u"SOFTWARE\\Trevaux\\Emulation\\Components";
inline constexpr const char16_t* kTaskRunsKey = u"SOFTWARE\\Trevaux\\Emulation\\TaskRuns";

// ---- Text ----------------------------------------------------------------

// The library's texts are UTF-16 on every platform; kx_char is wchar_t on
// Windows and char16_t elsewhere.
inline const char16_t* U16(const kx_char* text) { return reinterpret_cast<const char16_t*>(text); }
inline kx_char* KxText(char16_t* text) { return reinterpret_cast<kx_char*>(text); }

// Length of a NUL-terminated UTF-16 text (0 for null).
std::size_t Length(const char16_t* text);
// A malloc'ed, NUL-terminated copy (null when out of memory).
char16_t* MallocCopy(std::u16string_view text);
// UTF-16 code units as little-endian bytes, followed by spare zero bytes.
std::vector<std::uint8_t> ToLittleEndianBytes(std::u16string_view text, std::size_t spare = 0);

// Overwrites memory in a way the compiler does not drop (posix/memory.cpp,
// win32/memory.cpp).
void Wipe(void* data, std::size_t size);

// Runs body and turns any exception into fallback: no exception leaves an
// exported function.
template <typename Result, typename Body>
Result Guarded(Result fallback, Body&& body) noexcept {
  tvx::counts::Count(tvx::counts::kSettingsLibrary);
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// ---- Registry -------------------------------------------------------------

using ScopedKey = tvx::reg::ScopedKey;

// Opens (never creates) a key below HKEY_LOCAL_MACHINE.
[[nodiscard]] ScopedKey OpenMachineKey(const char16_t* path, std::uint32_t access);
// Opens a key below HKEY_LOCAL_MACHINE, creating what is missing on its path.
[[nodiscard]] ScopedKey CreateMachineKey(const char16_t* path);

// The data and type of a value; kOk or the registry's error.
long ReadValue(tvx::reg::Key key, const char16_t* name, std::uint32_t* type, std::vector<std::uint8_t>* data);
// A value of at most four bytes, whatever its type, zero-extended.
std::optional<std::uint32_t> ReadDword(tvx::reg::Key key, const char16_t* name);
bool WriteDword(tvx::reg::Key key, const char16_t* name, std::uint32_t value);
// A REG_SZ or REG_EXPAND_SZ value up to its first NUL, or a value written by
// WriteProtectedString, decrypted.
std::optional<std::u16string> ReadString(tvx::reg::Key key, const char16_t* name);
// REG_SZ with its terminator.
bool WriteString(tvx::reg::Key key, const char16_t* name, std::u16string_view text);

// ---- Log files (posix/log_file.cpp, win32/log_file.cpp) -------------------

struct LogFile;
// Opens file_name in folder for appending, creating the folder and the file
// when missing (the file readable by its owner only where permissions say
// so); null on failure. Both texts are UTF-8.
LogFile* OpenLogFile(const std::string& folder, const std::string& file_name);
// Appends record with a single write.
void AppendToLogFile(LogFile* file, const std::string& record);
void CloseLogFile(LogFile* file);
// The log folder when none was set: $AVCONFIG_LOG_DIR, else the platform's
// default (UTF-8).
std::string DefaultLogFolder();

// ---- Value encryption (crypto.cpp) ---------------------------------------

namespace crypto {
// A log session opened or closed: encrypt_buffer keeps its derived key for
// the open sessions and wipes it when one closes.
void LogSessionOpened();
void LogSessionClosed();
}  // namespace crypto

// ---- Protection at rest (posix/protection.cpp, win32/protection.cpp) -------

// Stores text as REG_BINARY, protected for this machine: with the machine key
// kept beside the store (created on first use), or with DPAPI on Windows.
// Nothing is written when the protection fails.
bool WriteProtectedString(tvx::reg::Key key, const char16_t* name, std::u16string_view text);
// True when data has the header of a protected string.
bool IsProtectedString(const std::vector<std::uint8_t>& data);
// Decrypts what WriteProtectedString stored.
std::optional<std::u16string> UnprotectString(const std::vector<std::uint8_t>& data);

}  // namespace kx
