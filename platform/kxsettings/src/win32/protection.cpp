// Strings protected at rest (reg_setstring_encW) on Windows, with DPAPI for
// the local machine, so that the configuration service and an administrator's
// tools both read them on this machine and nowhere else. Stored as
// REG_BINARY:
//   8 bytes     "TVXDPAP" and a version byte (1)
//   n bytes     the DPAPI blob of the UTF-16LE text without terminator

// windows.h comes first: the other Windows headers build on it.
#include <windows.h>

#include <dpapi.h>

#include <array>
#include <cstring>

#include "../kx_internal.h"

namespace {

namespace reg = tvx::reg;

constexpr const std::array<std::uint8_t, 8>& kProtectedMagic = kx::kDpapiMagic;

// Binds the blobs to this use: a DPAPI blob made for anything else does not
// decrypt as one of ours.
constexpr char kEntropy[] = "Trevaux settings at rest";

DATA_BLOB EntropyBlob() {
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(sizeof kEntropy - 1);
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy));
  return blob;
}

// Memory that DPAPI hands out, wiped and freed with LocalFree.
class LocalBlob {
 public:
  LocalBlob() = default;
  ~LocalBlob() {
    if (blob_.pbData != nullptr) {
      ::SecureZeroMemory(blob_.pbData, blob_.cbData);
      ::LocalFree(blob_.pbData);
    }
  }
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  DATA_BLOB* get() { return &blob_; }
  const DATA_BLOB& blob() const { return blob_; }

 private:
  DATA_BLOB blob_{};
};

constexpr DWORD kFlags = CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN;

}  // namespace

namespace kx {

bool IsProtectedString(const std::vector<std::uint8_t>& data) {
  return data.size() > kProtectedMagic.size() &&
         std::memcmp(data.data(), kProtectedMagic.data(), kProtectedMagic.size()) == 0;
}

bool WriteProtectedString(reg::Key key, const char16_t* name, std::u16string_view text) {
  std::vector<std::uint8_t> plain = ToLittleEndianBytes(text);
  if (plain.size() > 0x7FFFFFFFu) return false;
  // DPAPI wants data even for an empty text.
  BYTE nothing = 0;
  DATA_BLOB input{};
  input.cbData = static_cast<DWORD>(plain.size());
  input.pbData = plain.empty() ? &nothing : plain.data();
  DATA_BLOB entropy = EntropyBlob();
  LocalBlob sealed;
  const BOOL protected_ok =
      ::CryptProtectData(&input, nullptr, &entropy, nullptr, nullptr, kFlags, sealed.get());
  Wipe(plain.data(), plain.size());
  if (!protected_ok) return false;
  std::vector<std::uint8_t> stored(kProtectedMagic.begin(), kProtectedMagic.end());
  stored.insert(stored.end(), sealed.blob().pbData, sealed.blob().pbData + sealed.blob().cbData);
  if (stored.size() > 0xFFFFFFFFu) return false;
  return reg::SetValue(key, name, reg::kTypeBinary, stored.data(),
                       static_cast<std::uint32_t>(stored.size())) == reg::kOk;
}

std::optional<std::u16string> UnprotectString(const std::vector<std::uint8_t>& data) {
  if (!IsProtectedString(data)) return std::nullopt;
  std::vector<std::uint8_t> blob(data.begin() + kProtectedMagic.size(), data.end());
  DATA_BLOB input{};
  input.cbData = static_cast<DWORD>(blob.size());
  input.pbData = blob.data();
  DATA_BLOB entropy = EntropyBlob();
  LocalBlob plain;
  if (!::CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            plain.get())) {
    return std::nullopt;
  }
  const DATA_BLOB& bytes = plain.blob();
  if (bytes.cbData % 2 != 0) return std::nullopt;
  std::u16string text(bytes.cbData / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(bytes.pbData[2 * i] | bytes.pbData[2 * i + 1] << 8);
  }
  return text;
}

}  // namespace kx
