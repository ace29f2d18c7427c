// The stand-in settings library: value encryption, alone and within a log
// session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kxsettings.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "unit/kxsettings_support.h"

namespace {

using namespace tvx::test::kx;
using tvx::test::MachineTest;
using tvx::test::U16;

// ---- Encryption ----------------------------------------------------------

class KxCryptoTest : public testing::Test {};

TEST_F(KxCryptoTest, RoundTripWithHeaderAndFreshSalt) {
  const std::vector<uint8_t> sealed = Encrypt("user@example", u"pass phrase");
  ASSERT_EQ(sealed.size(), 6u + 16 + 12 + 12 + 16);
  EXPECT_EQ(sealed[0], 1);
  EXPECT_EQ(sealed[1], 1);
  EXPECT_EQ((sealed[2] << 24 | sealed[3] << 16 | sealed[4] << 8 | sealed[5]), 600000);
  EXPECT_EQ(Decrypt(sealed, u"pass phrase"), "user@example");
  EXPECT_NE(Encrypt("user@example", u"pass phrase"), sealed) << "salt and nonce are fresh";

  // No pass phrase is the empty one.
  const std::vector<uint8_t> unprotected = Encrypt("", nullptr);
  EXPECT_EQ(Decrypt(unprotected, u""), "");
}

TEST_F(KxCryptoTest, WrongPassPhraseAndChangedBytesFail) {
  std::vector<uint8_t> sealed = Encrypt("secret", u"right");
  EXPECT_EQ(Decrypt(sealed, u"wrong"), std::nullopt);
  EXPECT_EQ(Decrypt(sealed, nullptr), std::nullopt);
  // Header, salt, nonce, ciphertext, tag.
  for (const std::size_t position : {std::size_t{1}, std::size_t{5}, std::size_t{10}, std::size_t{30},
                                     std::size_t{36}, sealed.size() - 1}) {
    std::vector<uint8_t> changed = sealed;
    changed[position] ^= 0x01;
    EXPECT_EQ(Decrypt(changed, u"right"), std::nullopt) << "byte " << position;
  }
  std::vector<uint8_t> shortened(sealed.begin(), sealed.end() - 1);
  EXPECT_EQ(Decrypt(shortened, u"right"), std::nullopt);
  std::vector<uint8_t> weak = sealed;
  weak[2] = weak[3] = 0;
  weak[4] = 0x03;  // 1000 iterations
  EXPECT_EQ(Decrypt(weak, u"right"), std::nullopt);
}

TEST_F(KxCryptoTest, OutputMustFit) {
  const std::string plain(100, 'x');
  std::vector<uint8_t> out(149);
  uint32_t length = static_cast<uint32_t>(out.size());
  EXPECT_NE(
      encrypt_buffer(reinterpret_cast<const uint8_t*>(plain.data()), 100, out.data(), &length, Kx(u"p")), 0);
  EXPECT_EQ(length, 149u);
  out.resize(150);
  length = 150;
  ASSERT_EQ(
      encrypt_buffer(reinterpret_cast<const uint8_t*>(plain.data()), 100, out.data(), &length, Kx(u"p")), 0);
  EXPECT_EQ(length, 150u);
  std::vector<uint8_t> back(99);
  uint32_t back_length = 99;
  EXPECT_NE(decrypt_buffer(out.data(), length, back.data(), &back_length, Kx(u"p")), 0);
}

// The salt follows the six header bytes, the nonce the salt.
std::vector<uint8_t> SaltOf(const std::vector<uint8_t>& sealed) {
  return {sealed.begin() + 6, sealed.begin() + 6 + 16};
}
std::vector<uint8_t> NonceOf(const std::vector<uint8_t>& sealed) {
  return {sealed.begin() + 6 + 16, sealed.begin() + 6 + 16 + 12};
}

class KxCryptoSessionTest : public MachineTest {};

TEST_F(KxCryptoSessionTest, ValuesOfOneLogSessionShareOneDerivation) {
  kx_log log = log_initialize(Kx(u"KX_CONFIGD"));
  ASSERT_NE(log, nullptr);
  const std::vector<uint8_t> name = Encrypt("name", u"first");
  const std::vector<uint8_t> pass = Encrypt("pass", u"first");
  const std::vector<uint8_t> other = Encrypt("pass", u"second");
  const std::vector<uint8_t> empty = Encrypt("pass", nullptr);
  log_deinitialize(log);
  const std::vector<uint8_t> after = Encrypt("name", u"first");
  const std::vector<uint8_t> after_again = Encrypt("name", u"first");

  EXPECT_EQ(SaltOf(name), SaltOf(pass));
  EXPECT_NE(NonceOf(name), NonceOf(pass));
  // Another pass phrase derives its own key; the session's end forgets the
  // key, and without a session every value derives afresh.
  for (const auto* sealed : {&other, &empty, &after, &after_again}) EXPECT_NE(SaltOf(*sealed), SaltOf(name));
  EXPECT_NE(SaltOf(after), SaltOf(after_again));
  EXPECT_EQ(Decrypt(name, u"first"), "name");
  EXPECT_EQ(Decrypt(pass, u"first"), "pass");
  EXPECT_EQ(Decrypt(pass, u"second"), std::nullopt);
  EXPECT_EQ(Decrypt(other, u"second"), "pass");
  EXPECT_EQ(Decrypt(empty, u""), "pass");
  EXPECT_EQ(Decrypt(after, u"first"), "name");
}

TEST_F(KxCryptoSessionTest, ValuesOfTheEarlierFormatStillDecrypt) {
  const std::string fixture = ReadFile(std::filesystem::path(TVX_FIXTURES_DIR) / "encrypted_values.txt");
  std::size_t values = 0;
  std::size_t at = 0;
  while (at < fixture.size()) {
    std::size_t end = fixture.find('\n', at);
    if (end == std::string::npos) end = fixture.size();
    const std::string line = fixture.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::size_t first_tab = line.find('\t');
    const std::size_t second_tab = line.find('\t', first_tab + 1);
    ASSERT_NE(second_tab, std::string::npos) << line;
    const std::u16string pass_phrase = U16(line.substr(0, first_tab));
    const std::string plain = line.substr(first_tab + 1, second_tab - first_tab - 1);
    const std::string hex = line.substr(second_tab + 1 + std::string("EncX ").size());
    std::vector<uint8_t> sealed;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      sealed.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    EXPECT_EQ(Decrypt(sealed, pass_phrase.c_str()), plain) << line;
    ++values;
  }
  EXPECT_GT(values, 0u);
}

}  // namespace
