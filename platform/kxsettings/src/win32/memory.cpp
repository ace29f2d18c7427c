// Wiping secrets on Windows.
#include <windows.h>

#include "../kx_internal.h"

namespace kx {

void Wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) ::SecureZeroMemory(data, size);
}

}  // namespace kx
