// Strings protected at rest (reg_setstring_encW) on builds without DPAPI,
// stored as REG_BINARY:
//   8 bytes     "TVXPROT" and a version byte (1), authenticated
//   12 bytes    nonce
//   n bytes     ciphertext of the UTF-16LE text without terminator
//   16 bytes    tag
// under the 32-byte machine key of the store (a file of its own beside the
// store file, made on first use).
#include <tvx/machine_store.h>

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

static_assert(tvx::store::kMachineKeyBytes == kKeySize);

// The machine key, or nothing. With create, a machine without one gets one.
// The store keeps it beside itself, never in itself, and says what went
// wrong when it cannot be had: then the protected values read as not set.
bool MachineKey(bool create, std::uint8_t* key) {
  return tvx::store::MachineKey(create, key, nullptr) == reg::kOk;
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
