// What one unit of work has read from the Windows registry, kept until the
// unit of work ends, so that reading the same value or subkey list again
// costs no round trip to the registry.
//
// Only keys below HKEY_LOCAL_MACHINE\SOFTWARE (64-bit view) whose path is
// ASCII are kept, so that the upper-cased path names one key and no other:
// values up to 4 KiB (and the answer that a value is missing) and subkey
// lists as far as they were enumerated. Every write through this library
// keeps what is kept true: a write through a handle of a kept key updates or
// drops what it changes; a write through any other handle drops everything.
// A handle of a kept key that its caller closes stays open for the next open
// of that key with the same rights, until a delete of the key or the unit of
// work's end closes it. Writes of other processes during the unit of work are not seen by what is
// kept. Outside a unit of work, and for handles opened outside the running
// one, every call goes straight to the registry.
//
// Each function does what the native function of the same name does.
#pragma once

#include <tvx/registry.h>

#include <cstdint>

namespace tvx::reg::cache {

// Every writer of the process writes through this library: from then on a
// unit of work keeps what it reads. Until then every call goes straight to
// the registry.
void EveryWriterSeen();

// Units of work: the outermost scope's end drops everything kept.
void ScopeBegins();
void ScopeEnds();

long OpenKey(Key parent, const char16_t* path, std::uint32_t access, Key* out);
long CreateKey(Key parent, const char16_t* path, std::uint32_t access, Key* out);
long CloseKey(Key key);
long QueryValue(Key key, const char16_t* name, std::uint32_t* type, void* data, std::uint32_t* size);
long SetValue(Key key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t size);
long DeleteValue(Key key, const char16_t* name);
long EnumKey(Key key, std::uint32_t index, char16_t* name, std::uint32_t* name_chars);
long DeleteKeyTree(Key parent, const char16_t* path);

}  // namespace tvx::reg::cache
