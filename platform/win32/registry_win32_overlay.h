// The units of work of the Windows registry: every call inside a unit of
// work reads through it and writes into it, and at its end only its net
// change set reaches the registry, through the journal
// (registry_win32_journal.h).
//
// Every key handle this library gives out is one of its own, which knows its
// key by path. While a unit of work runs, a handle's reads see the machine as
// the unit of work has changed it (the system registry where the unit of
// work did not write, and nothing of it at all on an empty machine) and its
// writes go to memory, whenever the handle was opened; outside a unit of work
// each call goes straight to the system registry through a system handle of
// the same path and rights. A handle of a key the unit of work deleted fails
// with kKeyDeleted, as on the system registry.
//
// The system's key handles a unit of work reads through, and those it
// applies its change set through, are kept until it ends, each key opened
// once for each.
#pragma once

#include <tvx/registry.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::reg::overlay {

// Every writer of the process writes through this library: from then on a
// unit of work keeps what it reads from the system registry.
void EveryWriterSeen();

// Units of work: the outermost scope's beginning finishes what a killed
// process left, and its end applies the net change set unless abandoned.
void ScopeBegins();
// The overlay's handles not yet closed (of the running unit of work and of
// ended ones).
std::size_t OpenHandleCount();
void ScopeEnds();
long Abandon(bool empty_machine);
long Commit();
long Status();
long Changes(std::vector<Change>* changes);
std::string TakeNote();

long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out, bool create);
long CloseKey(Key key);
long QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data, std::uint32_t* size);
long SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t size);
long DeleteValue(Key key, const char16_t* name);
long EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars);
long EnumValue(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars, std::uint32_t* type,
               void* data, std::uint32_t* size);
long DeleteKeyTree(Key parent, const char16_t* path);

// A name upper-cased as the registry compares names.
std::u16string Upper(std::u16string_view name);

}  // namespace tvx::reg::overlay
