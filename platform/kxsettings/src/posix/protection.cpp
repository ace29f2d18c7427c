// Strings protected at rest (reg_setstring_encW) on builds without DPAPI,
// stored as REG_BINARY:
//   8 bytes     "TVXPROT" and a version byte (1), authenticated
//   12 bytes    nonce
//   n bytes     ciphertext of the UTF-16LE text without terminator
//   16 bytes    tag
// under a 32-byte machine key kept in the store, created on first use.
#include <array>
#include <cstring>

#include "../crypto_internal.h"
#include "../kx_internal.h"

namespace {

namespace reg = tvx::reg;
using kx::crypto::GcryptReady;
using kx::crypto::kKeySize;
using kx::crypto::kNonceSize;
using kx::crypto::kTagSize;
using kx::crypto::Open;
using kx::crypto::Seal;
using kx::crypto::SecretBytes;

constexpr const std::array<std::uint8_t, 8>& kProtectedMagic = kx::kSealedMagic;
constexpr std::size_t kProtectedOverhead = kProtectedMagic.size() + kNonceSize + kTagSize;

constexpr const char16_t* kMachineKeyValue = u"Key";

// The machine key, or nothing. With create, a machine without one gets one.
bool MachineKey(bool create, std::uint8_t* key) {
  auto read = [&](reg::Key machine_key) -> int {  // 1 read, 0 missing, -1 unusable
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (kx::ReadValue(machine_key, kMachineKeyValue, &type, &data) != reg::kOk) return 0;
    const int result = (type == reg::kTypeBinary && data.size() == kKeySize) ? 1 : -1;
    if (result == 1) std::memcpy(key, data.data(), kKeySize);
    kx::Wipe(data.data(), data.size());
    return result;
  };
  {
    const kx::ScopedKey existing = kx::OpenMachineKey(kx::kMachineKeyKey, reg::kKeyRead);
    if (existing) {
      const int found = read(existing.get());
      if (found != 0) return found == 1;
    }
  }
  if (!create) return false;
  const reg::CallScope scope;
  const kx::ScopedKey machine_key = kx::CreateMachineKey(kx::kMachineKeyKey);
  if (!machine_key) return false;
  // Another process may have created it in the meantime.
  const int found = read(machine_key.get());
  if (found != 0) return found == 1;
  gcry_randomize(key, kKeySize, GCRY_STRONG_RANDOM);
  return reg::SetValue(machine_key.get(), kMachineKeyValue, reg::kTypeBinary, key,
                       static_cast<std::uint32_t>(kKeySize)) == reg::kOk;
}

}  // namespace

namespace kx {

bool IsProtectedString(const std::vector<std::uint8_t>& data) {
  return data.size() >= kProtectedOverhead &&
         std::memcmp(data.data(), kProtectedMagic.data(), kProtectedMagic.size()) == 0;
}

bool WriteProtectedString(reg::Key key, const char16_t* name, std::u16string_view text) {
  if (!GcryptReady()) return false;
  SecretBytes machine_key(kKeySize);
  if (!MachineKey(true, machine_key.data())) return false;
  const SecretBytes plain(ToLittleEndianBytes(text));
  std::vector<std::uint8_t> stored(kProtectedOverhead + plain.size());
  std::memcpy(stored.data(), kProtectedMagic.data(), kProtectedMagic.size());
  std::uint8_t* nonce = stored.data() + kProtectedMagic.size();
  std::uint8_t* sealed = nonce + kNonceSize;
  std::uint8_t* tag = sealed + plain.size();
  gcry_create_nonce(nonce, kNonceSize);
  if (!Seal(machine_key.data(), nonce, stored.data(), kProtectedMagic.size(), plain.data(), plain.size(),
            sealed, tag)) {
    return false;
  }
  if (stored.size() > 0xFFFFFFFFu) return false;
  return reg::SetValue(key, name, reg::kTypeBinary, stored.data(),
                       static_cast<std::uint32_t>(stored.size())) == reg::kOk;
}

std::optional<std::u16string> UnprotectString(const std::vector<std::uint8_t>& data) {
  if (!IsProtectedString(data) || !GcryptReady()) return std::nullopt;
  const std::size_t plain_size = data.size() - kProtectedOverhead;
  if (plain_size % 2 != 0) return std::nullopt;
  SecretBytes machine_key(kKeySize);
  if (!MachineKey(false, machine_key.data())) return std::nullopt;
  const std::uint8_t* nonce = data.data() + kProtectedMagic.size();
  const std::uint8_t* sealed = nonce + kNonceSize;
  const std::uint8_t* tag = sealed + plain_size;
  SecretBytes plain(plain_size);
  if (!Open(machine_key.data(), nonce, data.data(), kProtectedMagic.size(), sealed, plain_size, tag,
            plain.data())) {
    return std::nullopt;
  }
  std::u16string text(plain_size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(plain.data()[2 * i] | plain.data()[2 * i + 1] << 8);
  }
  return text;
}

}  // namespace kx
