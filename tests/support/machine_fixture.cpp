/*
 * Gives each test a machine of its own, with helpers to fill and inspect it. SetUp makes the work
 * folder, starts the machine on it, and then points the log there and resets the run context; the
 * file and log helpers depend on that folder through dir_. Registry text goes in through regtext
 * and comes back as single values or as exported text. The import, export and advanced calls
 * convert the path to UTF-16 and hand back the module's result unchanged.
 */
#include "support/machine_fixture.h"

#include <kxsettings.h>
#include <regtext.h>
#include <trevaux/trevaux.h>
#include <tvx/codepage.h>
#include <tvx/registry.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "frame/run_context.h"
#include "storage/settings.h"
#include "support/machine_reset.h"

namespace tvx::test {

std::u16string U16(const std::string& utf8) { return tvx::cp::Utf8ToUtf16(utf8); }
std::string U8(const std::u16string& utf16) { return tvx::cp::Utf16ToUtf8(utf16); }

void MachineTest::SetUp() {
  dir_ = MakeTemporaryFolder();
  StartFreshMachine(dir_);
  kx_set_log_dir(PathUtf8(dir_).c_str());
  ResetRunContext();
}

void MachineTest::TearDown() {
  kx_set_log_observer(nullptr, nullptr);
  kx_set_log_dir(nullptr);
  LeaveMachine(dir_);
  std::error_code ignored;
  // A failed test keeps its folder, so its files and log can still be looked at. The error code
  // overload reports a failed removal in ignored instead of throwing out of TearDown.
  if (!HasFailure()) std::filesystem::remove_all(dir_, ignored);
}

void MachineTest::ResetRunContext() { trevaux::run_context = trevaux::RunContext{}; }

void MachineTest::ApplyReg(const std::string& reg_text) {
  std::string text = reg_text;
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. Text that begins with a key in brackets gets the header; text with either header passes
  // as it is.
  if (text.rfind("Windows Registry Editor", 0) != 0 && text.rfind("REGEDIT4", 0) != 0) {
    text = "Windows Registry Editor Version 5.00\n\n" + text;
  }
  tvx::regtext::Error error;
  // A fatal assertion leaves only ApplyReg: the calling test records the failure and runs on.
  ASSERT_TRUE(tvx::regtext::Import(text, &error)) << "line " << error.line << ": " << error.message;
}

std::optional<std::uint32_t> MachineTest::Dword(const std::u16string& key, const std::u16string& name) {
  tvx::reg::ScopedKey handle;
  if (tvx::reg::OpenKey(tvx::reg::LocalMachine(), key.c_str(), tvx::reg::kKeyRead, &handle) !=
      tvx::reg::kOk) {
    return std::nullopt;
  }
  // The buffer is larger than a dword, so that a value of 5 to 8 bytes is read and then refused by
  // its size.
  unsigned char data[8] = {};
  std::uint32_t type = 0;
  std::uint32_t size = sizeof data;
  const long result = tvx::reg::QueryValue(handle.get(), name.c_str(), &type, data, &size);
  if (result != tvx::reg::kOk || size > 4) return std::nullopt;
  std::uint32_t value = 0;
  // Joins the bytes lowest first, whatever the byte order of the host: 01 02 00 00 gives 1 + 2 *
  // 256 = 513. The type is not compared, so a binary value of up to four bytes also gives a
  // number, and an empty one gives 0.
  for (std::uint32_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
  return value;
}

std::optional<std::u16string> MachineTest::String(const std::u16string& key, const std::u16string& name) {
  const trevaux::SettingsKey handle = trevaux::SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, key);
  if (!handle) return std::nullopt;
  kx_char* text = nullptr;
  const bool read =
      trevaux::IsTrue(reg_getstringW(handle.get(), reinterpret_cast<const kx_char*>(name.c_str()), &text, 0));
  if (!read || text == nullptr) return std::nullopt;
  // Copied up to the first null character before reg_free gives the buffer back.
  std::u16string value(reinterpret_cast<const char16_t*>(text));
  reg_free(text);
  return value;
}

bool MachineTest::KeyExists(const std::u16string& key) {
  tvx::reg::ScopedKey handle;
  return tvx::reg::OpenKey(tvx::reg::LocalMachine(), key.c_str(), tvx::reg::kKeyRead, &handle) ==
         tvx::reg::kOk;
}

std::string MachineTest::RegDump(const std::u16string& key) {
  // The whole machine is, on a real registry, the part of it the tests write.
  const std::vector<std::u16string> keys =
      key == u"HKEY_LOCAL_MACHINE" ? MachineDumpKeys() : std::vector<std::u16string>{key};
  std::string all;
  for (const std::u16string& one : keys) {
    std::string out;
    tvx::regtext::Error error;
    // A failed export marks the test as failed but does not stop the loop, so the remaining keys
    // are still dumped.
    EXPECT_TRUE(tvx::regtext::Export(one, tvx::regtext::Form::kText, &out, &error)) << error.message;
    all += out;
  }
  return all;
}

std::filesystem::path MachineTest::WriteFile(const std::string& name, const std::string& content) {
  const std::filesystem::path path = dir_ / name;
  // The stream is a temporary, closed at the end of this statement, so the content is written out
  // before the path is returned. Binary mode keeps line ends as given.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::filesystem::path MachineTest::CopyFixture(const std::string& fixture_name, const std::string& name) {
  return WriteFile(name.empty() ? fixture_name : name,
                   ReadFile(std::filesystem::path(TVX_FIXTURES_DIR) / fixture_name));
}

std::string MachineTest::ReadFile(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string, not an error; LogText relies on this when
  // there is no log.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string MachineTest::LogText() const { return ReadFile(dir_ / "KX_CONFIGD.log"); }

int MachineTest::Export(const std::filesystem::path& file, const char16_t* pass_phrase) {
  // Wide only recasts the pointer, so this string must live until the call returns.
  const std::u16string path = PathUtf16(file);
  return ExportToXml(Wide(path.c_str()), Wide(u"0"), Wide(pass_phrase));
}

int MachineTest::Import(const std::filesystem::path& file, const char16_t* pass_phrase) {
  const std::u16string path = PathUtf16(file);
  return ImportFromXml(Wide(path.c_str()), Wide(u"0"), Wide(pass_phrase));
}

int MachineTest::Advanced(const std::filesystem::path& file, const std::u16string& operation,
                          const char16_t* pass_phrase) {
  const std::u16string path = PathUtf16(file);
  return AdvancedOp(Wide(path.c_str()), Wide(operation.c_str()), Wide(u"0"), Wide(pass_phrase));
}

}  // namespace tvx::test
