// What avconfig's platform layer does alike on every build, over the steps
// of host_platform_win32.cpp or host_platform_posix.cpp, which CMake picks.
#include <cstring>
#include <string>

#include "host_platform.h"

namespace avconfig {

// Built on the platform's three secret file functions above. The buffer may receive bytes beyond
// the line, so wiping it over its whole capacity is left to the caller. On failure length still
// tells how much had arrived.
bool ReadSecretLine(const std::string& path, char* buffer, std::size_t capacity, std::size_t* length,
                    std::string* error) {
  const int fd = OpenSecretFile(path, error);
  if (fd < 0) return false;
  std::size_t filled = 0;
  bool ok = true;
  // Stopping at capacity also avoids a request for 0 bytes, whose result would look like the end
  // of the file.
  while (filled < capacity) {
    const long got = ReadSecretFile(fd, buffer + filled, capacity - filled, error);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    // Earlier reads held no newline, so only the new bytes are searched. This has to happen before
    // filled moves past them.
    const void* newline = std::memchr(buffer + filled, '\n', static_cast<std::size_t>(got));
    filled += static_cast<std::size_t>(got);
    if (newline != nullptr) {
      filled = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer);
      break;
    }
  }
  CloseSecretFile(fd);
  // This waits until the loop is over because CR and LF can arrive in separate reads. For "ab",
  // CR, LF, "cd" in one read, filled goes from 6 to 3 at the newline and to 2 here.
  if (filled > 0 && buffer[filled - 1] == '\r') --filled;
  *length = filled;
  return ok;
}

}  // namespace avconfig
