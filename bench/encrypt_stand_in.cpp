// encrypt_buffer as the module in this executable sees it. The settings
// library's encryption derives its key with a deliberately slow function
// (hundreds of milliseconds a call), which would bury everything else an export
// does; the suite measures it on its own and times exports with a stand-in
// that writes output of the same length. Definitions in the executable take
// precedence over the shared library's, so the module's calls land here.
#include <dlfcn.h>
#include <kxsettings.h>

#include <cstring>
#include <stdexcept>

#include "workloads.h"

namespace {

using EncryptFunction = int32_t (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t*, const kx_char*);

bool use_real_encryption = false;

EncryptFunction RealEncrypt() {
  static const EncryptFunction real = [] {
    auto found = reinterpret_cast<EncryptFunction>(dlsym(RTLD_NEXT, "encrypt_buffer"));
    if (found == nullptr) throw std::runtime_error("the settings library's encrypt_buffer is not loaded");
    return found;
  }();
  return real;
}

}  // namespace

extern "C" int32_t encrypt_buffer(const uint8_t* data, uint32_t length, uint8_t* output,
                                  uint32_t* output_length, const kx_char* pass_phrase) {
  if (use_real_encryption) return RealEncrypt()(data, length, output, output_length, pass_phrase);
  return bench::StandInEncryption(data, length, output, output_length);
}

namespace bench {

void UseRealEncryption(bool real) { use_real_encryption = real; }

bool EncryptOnce() {
  static const char kName[] = "relay-submit@corp.example";
  uint8_t output[1024];
  uint32_t length = sizeof output;
  return RealEncrypt()(reinterpret_cast<const uint8_t*>(kName), sizeof kName - 1, output, &length,
                       reinterpret_cast<const kx_char*>(u"branch offices 2026")) == 0;
}

}  // namespace bench
