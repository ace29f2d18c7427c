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

// Header, salt, nonce and tag of the library's format around the data.
constexpr uint32_t kFormatOverhead = 6 + 16 + 12 + 16;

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
  if ((data == nullptr && length > 0) || output == nullptr || output_length == nullptr) return 1;
  if (*output_length < length + kFormatOverhead) return 2;
  std::memset(output, 0x5A, kFormatOverhead);
  for (uint32_t i = 0; i < length; ++i)
    output[kFormatOverhead - 16 + i] = static_cast<uint8_t>(data[i] ^ 0xA5);
  std::memset(output + kFormatOverhead - 16 + length, 0xC3, 16);
  *output_length = length + kFormatOverhead;
  return 0;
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
