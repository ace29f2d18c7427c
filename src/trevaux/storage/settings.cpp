#include "storage/settings.h"

#include "common/wipe.h"
#include "frame/run_context.h"

namespace trevaux {

std::u16string TakeLibraryText(kx_char* text) {
  if (text == nullptr) return {};
  std::u16string copy(U16(text));
  // The text may be a secret the library decrypted: it leaves no copy in
  // freed memory.
  Wipe(text, copy.size() * sizeof(kx_char));
  reg_free(text);
  return copy;
}

void LogDebug(const char16_t* text) { log_debug(run_context.log_handle, Kx(text)); }
void LogInfo(const char16_t* text) { log_info(run_context.log_handle, Kx(text)); }

}  // namespace trevaux
