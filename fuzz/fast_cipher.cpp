// The fuzz targets replace the settings library's encrypt_buffer with this
// one: the real one derives its key with hundreds of thousands of PBKDF2
// rounds for every value, which would leave the fuzzer a handful of runs a
// second. This keeps the contract the module relies on (output length,
// capacity check, result codes) and is linked into the fuzz executables only;
// a definition in the executable takes precedence over the shared library's.
#include <kxsettings.h>

#include <cstdint>
#include <cstring>

namespace {

// As the real cipher: a header, a salt, a nonce and a tag around the data.
constexpr std::uint32_t kOverhead = 6 + 16 + 12 + 16;

}  // namespace

extern "C" int32_t encrypt_buffer(const uint8_t* data, uint32_t length, uint8_t* output,
                                  uint32_t* output_length, const kx_char* pass_phrase) {
  if ((data == nullptr && length > 0) || output == nullptr || output_length == nullptr) return 1;
  if (static_cast<std::uint64_t>(length) + kOverhead > *output_length) return 2;
  std::uint8_t mix = 0x5A;
  for (const kx_char* at = pass_phrase; at != nullptr && *at != 0; ++at)
    mix ^= static_cast<std::uint8_t>(*at);
  std::memset(output, mix, kOverhead);
  for (std::uint32_t i = 0; i < length; ++i) output[kOverhead + i] = static_cast<std::uint8_t>(data[i] ^ mix);
  *output_length = length + kOverhead;
  return 0;
}
