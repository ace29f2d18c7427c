// String resources of a module, in the language that the platform's resource
// lookup picks for the calling thread. Shaped like LoadStringW on the handle of
// a module that the process has loaded (GetModuleHandleW), so that the Windows
// build maps the call one to one.
#pragma once

#include <cstdint>

namespace tvx::res {

// Copies string resource id of the loaded module module_file_name (for example
// "trevaux.dll") into buffer: at most capacity - 1 characters, always followed
// by a terminator when capacity is above 0. Returns the number of characters
// copied without the terminator; 0 (and an empty buffer) when the module is not
// loaded or holds no such string.
int LoadModuleString(const char16_t* module_file_name, std::uint32_t id, char16_t* buffer, int capacity);

}  // namespace tvx::res
