// The module's view of the client's settings library: its C interface, the
// record types, and the conversion between the module's UTF-16 text and the
// library's character type (the same 16-bit units on every build).
#pragma once

#include <kxsettings.h>
#include <tvx/scoped_handle.h>

#include <string>

namespace trevaux {

static_assert(sizeof(kx_char) == sizeof(char16_t));

inline const kx_char* Kx(const char16_t* text) { return reinterpret_cast<const kx_char*>(text); }
inline const kx_char* Kx(const std::u16string& text) { return Kx(text.c_str()); }
inline const char16_t* U16(const kx_char* text) { return reinterpret_cast<const char16_t*>(text); }

// The library's boolean results are true in their lowest bit. Only for
// those: a number of the module's own is true when it is not 0, and one of
// another type would convert here unnoticed.
inline bool IsTrue(kx_bool result) { return (result & 1) != 0; }
template <typename Other>
bool IsTrue(Other) = delete;

struct SettingsKeyTraits {
  using Handle = kx_hkey;
  static void Close(kx_hkey key) { reg_closekeyW(key); }
};

// A key opened through the library, closed with reg_closekeyW when its owner
// goes out of scope. Move-only.
class SettingsKey : public tvx::ScopedHandle<SettingsKeyTraits> {
 public:
  using ScopedHandle::ScopedHandle;

  // reg_openkeyW and reg_createkeyW: an empty owner when the key cannot be
  // opened.
  [[nodiscard]] static SettingsKey Open(kx_hkey parent, const char16_t* path) {
    return SettingsKey(reg_openkeyW(parent, Kx(path)));
  }
  [[nodiscard]] static SettingsKey Open(kx_hkey parent, const std::u16string& path) {
    return Open(parent, path.c_str());
  }
  [[nodiscard]] static SettingsKey Create(kx_hkey parent, const std::u16string& path) {
    return SettingsKey(reg_createkeyW(parent, Kx(path)));
  }
};

// The scheduler's entries as sch_load_list reads them, freed with
// sch_free_list when the owner goes out of scope. The entries live as long as
// the owner.
class SchedulerList {
 public:
  SchedulerList() { sch_load_list(&list_); }
  ~SchedulerList() { sch_free_list(&list_); }
  SchedulerList(const SchedulerList&) = delete;
  SchedulerList& operator=(const SchedulerList&) = delete;

  // The library's own walk: First starts it again, Next steps on; null past
  // the last entry.
  sch_entry* First() { return sch_list_get_first(&list_); }
  sch_entry* Next() { return sch_list_get_next(&list_); }

 private:
  sch_list list_{};
};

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
