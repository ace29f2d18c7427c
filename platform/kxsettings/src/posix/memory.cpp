// Wiping secrets on POSIX systems.
#include <cstring>

#include "../kx_internal.h"

namespace kx {

void Wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

}  // namespace kx
