// The module's view of the client's settings library: its C interface, the
// record types, and the conversion between the module's UTF-16 text and the
// library's character type (the same 16-bit units on every build).
#pragma once

#include <kxsettings.h>

#include <string>

namespace trevaux {

static_assert(sizeof(kx_char) == sizeof(char16_t));

inline const kx_char* Kx(const char16_t* text) { return reinterpret_cast<const kx_char*>(text); }
inline const kx_char* Kx(const std::u16string& text) { return Kx(text.c_str()); }
inline const char16_t* U16(const kx_char* text) { return reinterpret_cast<const char16_t*>(text); }

// Takes a text that the library allocated, copies it, wipes it and releases
// it with reg_free. A null text gives an empty one.
std::u16string TakeLibraryText(kx_char* text);

// The module's log, through the run context's handle.
void LogDebug(const char16_t* text);
void LogInfo(const char16_t* text);
// Formats are those of the settings library (%s takes a UTF-16 string).
template <typename... Args>
void LogDebugFmt(const char16_t* format, Args... args);
template <typename... Args>
void LogInfoFmt(const char16_t* format, Args... args);

}  // namespace trevaux

#include "storage/settings_log_inl.h"
