// What the tests of the stand-in settings library share: the keys of its
// components, its character type, key handles that close themselves and its
// encryption.
#pragma once

#include <gtest/gtest.h>
#include <kxsettings.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tvx::test::kx {

inline const std::u16string kAv = u"software\\Vellmar\\Sentrova\\KX_AV";
inline const std::u16string kFmon = u"software\\Vellmar\\Sentrova\\KX_FMON";
inline const std::u16string kSandbox = u"software\\Vellmar\\Sentrova\\KX_SANDBOX";
inline const std::u16string kRegmon = u"software\\Vellmar\\Sentrova\\KX_REGMON";
inline const std::u16string kExchange = u"software\\Vellmar\\Sentrova\\KX_EXCHANGE";
inline const std::u16string kUpdate = u"software\\Vellmar\\Sentrova\\KX_UPDATE";
inline const std::u16string kScheduler = u"software\\Vellmar\\Sentrova\\KX_Scheduler";
// A key of no component, where the helpers are tried on values of their own.
inline const std::u16string kScratch = u"software\\Vellmar\\Scratch";

// The library's texts are 16-bit units on every build: wchar_t on Windows,
// char16_t elsewhere.
static_assert(sizeof(kx_char) == sizeof(char16_t));
inline const kx_char* Kx(const char16_t* text) { return reinterpret_cast<const kx_char*>(text); }
inline const kx_char* Kx(const std::u16string& text) { return Kx(text.c_str()); }
inline std::u16string Text(const kx_char* text) { return reinterpret_cast<const char16_t*>(text); }

// Key handles that close themselves.
struct OpenedKey {
  explicit OpenedKey(const std::u16string& path, bool create = false)
      : key(create ? reg_createkeyW(KX_HKEY_LOCAL_MACHINE, Kx(path))
                   : reg_openkeyW(KX_HKEY_LOCAL_MACHINE, Kx(path))) {}
  ~OpenedKey() { reg_closekeyW(key); }
  kx_hkey key;
};

inline void SetDword(const std::u16string& key_path, const std::u16string& name, std::uint32_t value) {
  OpenedKey key(key_path, true);
  ASSERT_NE(key.key, nullptr);
  ASSERT_TRUE(reg_setDWORDW(key.key, Kx(name), value) & 1);
}

// Seals plain with encrypt_buffer, expecting success.
inline std::vector<uint8_t> Encrypt(const std::string& plain, const char16_t* pass_phrase) {
  std::vector<uint8_t> out(1024);
  uint32_t length = static_cast<uint32_t>(out.size());
  EXPECT_EQ(encrypt_buffer(reinterpret_cast<const uint8_t*>(plain.data()),
                           static_cast<uint32_t>(plain.size()), out.data(), &length, Kx(pass_phrase)),
            0);
  out.resize(length);
  return out;
}
// What decrypt_buffer gives back, or nothing when it refuses.
inline std::optional<std::string> Decrypt(const std::vector<uint8_t>& sealed, const char16_t* pass_phrase) {
  std::vector<uint8_t> out(1024);
  uint32_t length = static_cast<uint32_t>(out.size());
  if (decrypt_buffer(sealed.data(), static_cast<uint32_t>(sealed.size()), out.data(), &length,
                     Kx(pass_phrase)) != 0) {
    return std::nullopt;
  }
  return std::string(out.begin(), out.begin() + length);
}

}  // namespace tvx::test::kx
