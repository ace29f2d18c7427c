// Value encryption with libgcrypt, AES-256-GCM throughout.
//
// encrypt_buffer output, all of it needed to decrypt on any machine:
//   byte 0      format version (1)
//   byte 1      key derivation (1: PBKDF2-HMAC-SHA256 over the pass phrase's
//               UTF-16LE bytes)
//   bytes 2..5  iteration count, big-endian
//   16 bytes    salt
//   12 bytes    nonce
//   n bytes     ciphertext (as long as the data)
//   16 bytes    tag; the six header bytes are authenticated with the data
//
// While a log session of the library is open, encrypt_buffer derives one key
// per pass phrase and uses it, with its salt, for every value that follows in
// that session, each value under a nonce of its own; when any session closes
// the kept key is wiped. The client opens its log for one operation and
// closes it at the end, so one operation pays one derivation, and each value
// still carries everything needed to decrypt it alone.
//
// Protection at rest (reg_setstring_encW) is the platform's: see
// posix/protection.cpp and win32/protection.cpp.
#include <array>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "crypto_internal.h"
#include "kx_internal.h"

namespace kx::crypto {

namespace {

// libgcrypt's own messages (on Windows its entropy gatherer notes on the
// first use in each process that disk statistics are off) would otherwise go
// to the standard error of whatever process loaded the library; they are
// no output of the settings library, and its callers' streams stay theirs.
void DiscardGcryptLog(void*, int, const char*, va_list) {}

}  // namespace

bool GcryptReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    // A host that set libgcrypt up itself keeps its own setup.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
      return;
    }
    gcry_set_log_handler(DiscardGcryptLog, nullptr);
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return;
    // Keys live in secure memory when the process may lock pages; where it
    // may not, libgcrypt falls back to ordinary memory, which is no reason to
    // print a warning into the host's output.
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    ready = true;
  });
  return ready;
}

namespace {

class Cipher {
 public:
  Cipher() = default;
  ~Cipher() {
    if (handle_ != nullptr) gcry_cipher_close(handle_);
  }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // AES-256-GCM with key and nonce set and aad authenticated.
  bool Start(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad,
             std::size_t aad_size) {
    return gcry_cipher_open(&handle_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE) == 0 &&
           gcry_cipher_setkey(handle_, key, kKeySize) == 0 &&
           gcry_cipher_setiv(handle_, nonce, kNonceSize) == 0 &&
           gcry_cipher_authenticate(handle_, aad, aad_size) == 0;
  }
  gcry_cipher_hd_t get() const { return handle_; }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
};

}  // namespace

bool Seal(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_size,
          const std::uint8_t* plain, std::size_t size, std::uint8_t* sealed, std::uint8_t* tag) {
  Cipher cipher;
  if (!cipher.Start(key, nonce, aad, aad_size)) return false;
  if (size > 0 && gcry_cipher_encrypt(cipher.get(), sealed, size, plain, size) != 0) return false;
  return gcry_cipher_gettag(cipher.get(), tag, kTagSize) == 0;
}

bool Open(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aad_size,
          const std::uint8_t* sealed, std::size_t size, const std::uint8_t* tag, std::uint8_t* plain) {
  Cipher cipher;
  if (!cipher.Start(key, nonce, aad, aad_size)) return false;
  if (size > 0 && gcry_cipher_decrypt(cipher.get(), plain, size, sealed, size) != 0) return false;
  return gcry_cipher_checktag(cipher.get(), tag, kTagSize) == 0;
}

}  // namespace kx::crypto

namespace {

using kx::Guarded;
using kx::crypto::GcryptReady;
using kx::crypto::kKeySize;
using kx::crypto::kNonceSize;
using kx::crypto::kTagSize;
using kx::crypto::Open;
using kx::crypto::Seal;
using kx::crypto::SecretBytes;

constexpr std::uint8_t kFormatVersion = 1;
constexpr std::uint8_t kKdfPbkdf2Sha256 = 1;
constexpr std::uint32_t kIterations = 600000;
// What decrypt_buffer accepts: below the floor a pass phrase falls to
// guessing too easily, above the ceiling a forged header would stall the
// reader.
constexpr std::uint32_t kMinIterations = 100000;
constexpr std::uint32_t kMaxIterations = 10000000;

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kOverhead = kHeaderSize + kSaltSize + kNonceSize + kTagSize;

// Results of encrypt_buffer and decrypt_buffer.
enum : int32_t {
  kCryptOk = 0,
  kCryptInvalidArgument = 1,
  kCryptBufferTooSmall = 2,
  kCryptUnavailable = 3,
  kCryptFailed = 4,
  kCryptBadFormat = 5,
  kCryptNotAuthentic = 6,
};

// The pass phrase as the key derivation takes it: its UTF-16LE bytes.
std::vector<std::uint8_t> PassPhraseBytes(const char16_t* pass_phrase) {
  return kx::ToLittleEndianBytes(
      std::u16string_view(pass_phrase == nullptr ? u"" : pass_phrase, kx::Length(pass_phrase)));
}

bool DeriveKey(const SecretBytes& secret, const std::uint8_t* salt, std::uint32_t iterations,
               std::uint8_t* key) {
  // libgcrypt wants a pointer even for an empty pass phrase.
  static const std::uint8_t kNothing = 0;
  const void* bytes = secret.size() == 0 ? static_cast<const void*>(&kNothing) : secret.data();
  return gcry_kdf_derive(bytes, secret.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA256, salt, kSaltSize, iterations,
                         kKeySize, key) == 0;
}

// The key that encrypt_buffer derived last in the open log sessions, with the
// pass phrase and the salt it was derived from.
class SessionKeys {
 public:
  SessionKeys() = default;
  ~SessionKeys() { Forget(); }
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;

  void Opened() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++open_;
  }
  void Closed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (open_ > 0) --open_;
    ++generation_;
    Forget();
  }

  // The salt and key for pass_phrase: the kept ones, or a fresh salt and a
  // key derived from it (then kept when a session is open).
  bool SaltAndKey(const SecretBytes& pass_phrase, std::uint8_t* salt, std::uint8_t* key) {
    std::uint64_t generation = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (kept_ && pass_phrase_.size() == pass_phrase.size() &&
          (pass_phrase.size() == 0 ||
           std::memcmp(pass_phrase_.data(), pass_phrase.data(), pass_phrase.size()) == 0)) {
        std::memcpy(salt, salt_.data(), kSaltSize);
        std::memcpy(key, key_.data(), kKeySize);
        return true;
      }
      generation = generation_;
    }
    gcry_randomize(salt, kSaltSize, GCRY_STRONG_RANDOM);
    if (!DeriveKey(pass_phrase, salt, kIterations, key)) return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    // A session that closed while the key was derived took the key's
    // lifetime with it.
    if (open_ > 0 && generation == generation_) {
      Forget();
      if (pass_phrase.size() > 0)
        pass_phrase_.assign(pass_phrase.data(), pass_phrase.data() + pass_phrase.size());
      std::memcpy(salt_.data(), salt, kSaltSize);
      std::memcpy(key_.data(), key, kKeySize);
      kept_ = true;
    }
    return true;
  }

 private:
  void Forget() {
    kx::Wipe(pass_phrase_.data(), pass_phrase_.size());
    pass_phrase_.clear();
    kx::Wipe(salt_.data(), salt_.size());
    kx::Wipe(key_.data(), key_.size());
    kept_ = false;
  }

  std::mutex mutex_;
  int open_ = 0;
  std::uint64_t generation_ = 0;
  bool kept_ = false;
  std::vector<std::uint8_t> pass_phrase_;
  std::array<std::uint8_t, kSaltSize> salt_{};
  std::array<std::uint8_t, kKeySize> key_{};
};

SessionKeys& Sessions() {
  static SessionKeys sessions;
  return sessions;
}

void PutBigEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t GetBigEndian32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
         static_cast<std::uint32_t>(in[2]) << 8 | static_cast<std::uint32_t>(in[3]);
}

int32_t EncryptBuffer(const std::uint8_t* data, std::uint32_t length, std::uint8_t* output,
                      std::uint32_t* output_length, const char16_t* pass_phrase) {
  if ((data == nullptr && length > 0) || output == nullptr || output_length == nullptr) {
    return kCryptInvalidArgument;
  }
  const std::size_t needed = kOverhead + length;
  if (needed > *output_length) return kCryptBufferTooSmall;
  if (!GcryptReady()) return kCryptUnavailable;

  std::uint8_t* header = output;
  std::uint8_t* salt = header + kHeaderSize;
  std::uint8_t* nonce = salt + kSaltSize;
  std::uint8_t* sealed = nonce + kNonceSize;
  std::uint8_t* tag = sealed + length;
  header[0] = kFormatVersion;
  header[1] = kKdfPbkdf2Sha256;
  PutBigEndian32(header + 2, kIterations);
  gcry_create_nonce(nonce, kNonceSize);

  const SecretBytes secret(PassPhraseBytes(pass_phrase));
  SecretBytes key(kKeySize);
  if (!Sessions().SaltAndKey(secret, salt, key.data()) ||
      !Seal(key.data(), nonce, header, kHeaderSize, data, length, sealed, tag)) {
    kx::Wipe(output, needed);
    return kCryptFailed;
  }
  *output_length = static_cast<std::uint32_t>(needed);
  return kCryptOk;
}

int32_t DecryptBuffer(const std::uint8_t* data, std::uint32_t length, std::uint8_t* output,
                      std::uint32_t* output_length, const char16_t* pass_phrase) {
  if (data == nullptr || output_length == nullptr || (output == nullptr && *output_length > 0)) {
    return kCryptInvalidArgument;
  }
  if (length < kOverhead) return kCryptBadFormat;
  const std::uint8_t* header = data;
  const std::uint32_t iterations = GetBigEndian32(header + 2);
  if (header[0] != kFormatVersion || header[1] != kKdfPbkdf2Sha256 || iterations < kMinIterations ||
      iterations > kMaxIterations) {
    return kCryptBadFormat;
  }
  const std::size_t plain_size = length - kOverhead;
  if (plain_size > *output_length) return kCryptBufferTooSmall;
  if (!GcryptReady()) return kCryptUnavailable;

  const std::uint8_t* salt = header + kHeaderSize;
  const std::uint8_t* nonce = salt + kSaltSize;
  const std::uint8_t* sealed = nonce + kNonceSize;
  const std::uint8_t* tag = sealed + plain_size;
  const SecretBytes secret(PassPhraseBytes(pass_phrase));
  SecretBytes key(kKeySize);
  if (!DeriveKey(secret, salt, iterations, key.data())) return kCryptFailed;
  // Nothing reaches the caller's buffer before the tag has been checked.
  SecretBytes plain(plain_size);
  if (!Open(key.data(), nonce, header, kHeaderSize, sealed, plain_size, tag, plain.data())) {
    return kCryptNotAuthentic;
  }
  if (plain_size > 0) std::memcpy(output, plain.data(), plain_size);
  *output_length = static_cast<std::uint32_t>(plain_size);
  return kCryptOk;
}

}  // namespace

namespace kx::crypto {

void LogSessionOpened() { Sessions().Opened(); }
void LogSessionClosed() { Sessions().Closed(); }

}  // namespace kx::crypto

extern "C" {

KX_API int32_t encrypt_buffer(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t* output_length,
                              const kx_char* pass_phrase) {
  return Guarded<int32_t>(
      kCryptFailed, [&] { return EncryptBuffer(data, length, output, output_length, kx::U16(pass_phrase)); });
}

KX_API int32_t decrypt_buffer(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t* output_length,
                              const kx_char* pass_phrase) {
  return Guarded<int32_t>(
      kCryptFailed, [&] { return DecryptBuffer(data, length, output, output_length, kx::U16(pass_phrase)); });
}

}  // extern "C"
