// Writes held back in memory while an abandoned unit of work runs on the
// Windows registry, and the reads that see them.
//
// While the overlay is active, every key opened from a root is a handle of
// the overlay: its reads see the machine as the unit of work has changed it
// (the system registry where the unit of work did not write, and nothing of
// it at all on an empty machine), its writes go to memory. Handles opened
// before the overlay began stay system handles: they read the registry as it
// is and may not write. When the overlay ends, everything it holds is
// dropped; its handles that are still open then fail with kInvalidHandle
// until they are closed.
//
// Each function returns false when the call is not the overlay's (no overlay
// is active and the key is not one of its handles, or a read through a
// system handle); then the caller goes to the system registry.
#pragma once

#include <tvx/registry.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tvx::reg::overlay {

// Units of work: the outermost scope's end drops the overlay.
void ScopeBegins();
void ScopeEnds();
// A write that reached the system registry inside a scope: the unit of work
// can no longer be abandoned.
void NoteSystemWrite();
// Starts holding back writes for the running unit of work.
long Abandon(bool empty_machine);

bool OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out, bool create, long* result);
bool CloseKey(Key key, long* result);
bool QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data, std::uint32_t* size,
                long* result);
bool SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t size,
              long* result);
bool DeleteValue(Key key, const char16_t* name, long* result);
bool EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars, long* result);
bool EnumValue(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars, std::uint32_t* type,
               void* data, std::uint32_t* size, long* result);
bool DeleteKeyTree(Key parent, const char16_t* path, long* result);

// A name upper-cased as the registry compares names.
std::u16string Upper(std::u16string_view name);

}  // namespace tvx::reg::overlay
