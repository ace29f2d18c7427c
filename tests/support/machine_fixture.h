// A fresh simulated machine for each test: its own store file, log folder and
// work folder, and a run context as at load.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/machine_reset.h"

namespace tvx::test {

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Applies .reg text (UTF-8, header line optional: it is added when missing).
  void ApplyReg(const std::string& reg_text);
  // key paths below HKEY_LOCAL_MACHINE, such as "software\\Vellmar\\Sentrova\\KX_AV".
  std::optional<std::uint32_t> Dword(const std::u16string& key, const std::u16string& name);
  std::optional<std::u16string> String(const std::u16string& key, const std::u16string& name);
  bool KeyExists(const std::u16string& key);
  // The .reg text form (UTF-8) of a key and everything below it.
  std::string RegDump(const std::u16string& key = u"HKEY_LOCAL_MACHINE");

  // Files in the test's work folder.
  std::filesystem::path WriteFile(const std::string& name, const std::string& content);
  std::filesystem::path CopyFixture(const std::string& fixture_name, const std::string& name = "");
  static std::string ReadFile(const std::filesystem::path& path);

  // The module's log of this test (KX_CONFIGD.log), empty when none.
  std::string LogText() const;

  // The exported functions, with a UTF-8 path and an optional pass phrase.
  int Export(const std::filesystem::path& file, const char16_t* pass_phrase = nullptr);
  int Import(const std::filesystem::path& file, const char16_t* pass_phrase = nullptr);
  int Advanced(const std::filesystem::path& file, const std::u16string& operation,
               const char16_t* pass_phrase = nullptr);

  // Puts the module's run context back as it is right after loading.
  static void ResetRunContext();

  std::filesystem::path dir_;
};

std::u16string U16(const std::string& utf8);
std::string U8(const std::u16string& utf16);

}  // namespace tvx::test
