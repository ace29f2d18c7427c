// A caller who may read the client's keys but not write them (an
// administrator's tool run without elevation): the settings library opens
// the keys for reading, so an export reads the settings as it would with
// every right.
#include <gtest/gtest.h>
#include <kxsettings.h>
#include <windows.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "support/machine_fixture.h"

namespace tvx::test {
namespace {

constexpr wchar_t kClientKey[] = L"software\\Vellmar";

// Every key from kClientKey down gets a DACL that lets everyone read and
// nobody write, until the guard ends and the keys get their own DACLs back.
class ReadOnlyKeys {
 public:
  ReadOnlyKeys() {
    // Every key's path first, while they can all still be listed and opened.
    std::vector<std::wstring> pending{kClientKey};
    while (!pending.empty()) {
      const std::wstring path = std::move(pending.back());
      pending.pop_back();
      HKEY key = nullptr;
      if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | WRITE_DAC, &key) != ERROR_SUCCESS)
        continue;
      std::array<wchar_t, 256> name{};
      for (DWORD index = 0;; ++index) {
        DWORD chars = static_cast<DWORD>(name.size());
        if (::RegEnumKeyExW(key, index, name.data(), &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
          break;
        pending.push_back(path + L"\\" + std::wstring(name.data(), chars));
      }
      DWORD size = 0;
      ::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
      std::vector<unsigned char> original(size);
      if (::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, original.data(), &size) == ERROR_SUCCESS) {
        keys_.push_back({key, std::move(original)});
      } else {
        ::RegCloseKey(key);
      }
    }
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
    alignas(DWORD) std::array<unsigned char, 256> acl_bytes{};
    auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
    ::InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION);
    ::AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, everyone);
    SECURITY_DESCRIPTOR read_only{};
    ::InitializeSecurityDescriptor(&read_only, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&read_only, TRUE, acl, FALSE);
    for (const auto& [key, original] : keys_) {
      applied_ = applied_ && ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &read_only) == ERROR_SUCCESS;
    }
    ::FreeSid(everyone);
  }
  ~ReadOnlyKeys() {
    for (auto& [key, original] : keys_) {
      ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, original.data());
      ::RegCloseKey(key);
    }
  }
  ReadOnlyKeys(const ReadOnlyKeys&) = delete;
  ReadOnlyKeys& operator=(const ReadOnlyKeys&) = delete;

  bool applied() const { return applied_ && !keys_.empty(); }

 private:
  std::vector<std::pair<HKEY, std::vector<unsigned char>>> keys_;
  bool applied_ = true;
};

// The file with the text of each encrypted value left out: every encryption
// draws a salt of its own.
std::string WithoutCiphertexts(std::string text) {
  for (std::size_t at = text.find("EncX "); at != std::string::npos; at = text.find("EncX ", at + 5)) {
    text.erase(at + 5, text.find('<', at) - (at + 5));
  }
  return text;
}

class ReadOnlyKeysTest : public MachineTest {};

TEST_F(ReadOnlyKeysTest, AnExportByACallerWhoMayOnlyReadReadsTheSettings) {
  ApplyReg(ReadFile(std::filesystem::path(TVX_SAMPLES_DIR) / "machine.reg"));
  const std::string original = ReadFile(std::filesystem::path(TVX_SAMPLES_DIR) / "configuration.xml");
  const auto with_every_right = WriteFile("every_right.xml", original);
  ASSERT_EQ(Export(with_every_right), 0);
  ASSERT_NE(ReadFile(with_every_right).find("<antivirus>"), std::string::npos);

  const ReadOnlyKeys read_only;
  ASSERT_TRUE(read_only.applied());
  HKEY probe = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\Vellmar\\Sentrova\\KX_AV", 0,
                            KEY_READ | KEY_WRITE, &probe),
            ERROR_ACCESS_DENIED)
      << "the system does not enforce the keys' DACLs";

  kx_hkey av = reg_openkeyW(KX_HKEY_LOCAL_MACHINE,
                            reinterpret_cast<const kx_char*>(u"software\\Vellmar\\Sentrova\\KX_AV"));
  ASSERT_NE(av, nullptr);
  std::uint32_t value = 0;
  EXPECT_TRUE(reg_getDWORDW(av, reinterpret_cast<const kx_char*>(u"scanaction"), &value));
  EXPECT_FALSE(reg_setDWORDW(av, reinterpret_cast<const kx_char*>(u"scanaction"), value));
  reg_closekeyW(av);

  const auto read_only_export = WriteFile("read_only.xml", original);
  ASSERT_EQ(Export(read_only_export), 0);
  EXPECT_EQ(WithoutCiphertexts(ReadFile(read_only_export)), WithoutCiphertexts(ReadFile(with_every_right)));
}

}  // namespace
}  // namespace tvx::test
