// String resources of a loaded module on Windows: LoadStringW on the module's
// handle, in the language the resource loader picks for the calling thread.
#include <tvx/string_resources.h>
#include <windows.h>

namespace tvx::res {

int LoadModuleString(const char16_t* module_file_name, std::uint32_t id, char16_t* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  buffer[0] = u'\0';
  if (module_file_name == nullptr || id > 0xFFFF) return 0;
  const HMODULE module = ::GetModuleHandleW(reinterpret_cast<const wchar_t*>(module_file_name));
  if (module == nullptr) return 0;
  const int copied = ::LoadStringW(module, id, reinterpret_cast<wchar_t*>(buffer), capacity);
  if (copied <= 0) {
    buffer[0] = u'\0';
    return 0;
  }
  return copied;
}

}  // namespace tvx::res
