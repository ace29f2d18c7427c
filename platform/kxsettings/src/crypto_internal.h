// AES-256-GCM pieces shared by value encryption and by the protection at rest
// of the builds that keep their own machine key.
#pragma once

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kx_internal.h"

namespace kx::crypto {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;

// libgcrypt initialised (once per process); false when it cannot be used.
bool GcryptReady();

// A byte buffer wiped when it goes.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes() { kx::Wipe(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Encrypts size bytes of plain into sealed and writes the tag; aad is
// authenticated along.
bool Seal(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_size,
          const std::uint8_t* plain, std::size_t size, std::uint8_t* sealed, std::uint8_t* tag);
// Decrypts and checks the tag; false when the data is not authentic.
bool Open(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_size,
          const std::uint8_t* sealed, std::size_t size, const std::uint8_t* tag, std::uint8_t* plain);

}  // namespace kx::crypto
