// No block of the C heap is released while it still holds the submission
// account or the pass phrase. This program takes over free() (forwarding to
// the C library's own) and, while an export runs, looks into every block as
// it is released; operator delete ends in free() as well. Builds on glibc
// without sanitizers only: those bring an allocator of their own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/registry.h"
#include "support/machine_fixture.h"

extern "C" void __libc_free(void* memory);

namespace {

// What free() looks for: byte patterns set before an export, and how many
// released blocks held one of them. Nothing here allocates.
struct Watch {
  static constexpr int kPatterns = 8;
  static constexpr std::size_t kPatternSize = 16;
  unsigned char patterns[kPatterns][kPatternSize];
  std::size_t sizes[kPatterns];
  int count = 0;
  std::atomic<bool> armed{false};
  std::atomic<int> hits[kPatterns];
};

Watch watch;

void Inspect(const void* memory, std::size_t size) {
  for (int i = 0; i < watch.count; ++i) {
    if (memmem(memory, size, watch.patterns[i], watch.sizes[i]) != nullptr) ++watch.hits[i];
  }
}

}  // namespace

extern "C" void free(void* memory) {
  if (memory != nullptr && watch.armed.load(std::memory_order_relaxed)) {
    Inspect(memory, malloc_usable_size(memory));
  }
  __libc_free(memory);
}

namespace tvx::test {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kAccountName[] = u"Qz7\u00fcser-w\u00efth-\u00e4ccents@relay.example";
constexpr char16_t kAccountPassword[] = u"Pv4-s\u00e9cr\u00ebt-p\u00e4ssw\u00f6rd-\u00df";
constexpr char16_t kPassPhrase[] = u"Kj8-pass-phrase-Hm3";

// The first eight characters, as UTF-8 and as UTF-16LE: a block that grew
// out of its buffer leaves at least its start behind.
void WatchFor(const std::u16string& secret) {
  const std::u16string start = secret.substr(0, 8);
  const std::string utf8 = U8(start);
  std::string utf16;
  for (const char16_t unit : start)
    utf16 += std::string{static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
  for (const std::string& pattern : {utf8, utf16}) {
    ASSERT_LT(watch.count, Watch::kPatterns);
    ASSERT_LE(pattern.size(), Watch::kPatternSize);
    std::memcpy(watch.patterns[watch.count], pattern.data(), pattern.size());
    watch.sizes[watch.count] = pattern.size();
    watch.hits[watch.count] = 0;
    ++watch.count;
  }
}

class FreedSecretsTest : public MachineTest {};

TEST_F(FreedSecretsTest, ExportReleasesNoBlockHoldingTheAccountOrThePassPhrase) {
  ApplyReg(ReadFile(fs::path(TVX_SAMPLES_DIR) / "machine.reg"));
  ApplyReg("[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_SUBMIT]\n\"auth_method\"=dword:00000001\n");
  // The account as the client keeps it, protected at rest: the copies of it
  // decrypted for the export are what must not stay behind. (A value stored
  // in the clear is in the registry's own memory anyway.)
  {
    {
      trevaux::CRegistry key(true, false);
      ASSERT_TRUE(key.Open(u"software\\Vellmar\\Sentrova\\KX_SUBMIT"));
      ASSERT_TRUE(key.SetString(u"auth_name", kAccountName, true));
      ASSERT_TRUE(key.SetString(u"auth_pass", kAccountPassword, true));
      key.Close();
    }
    const fs::path file = WriteFile("export.xml", ReadFile(fs::path(TVX_SAMPLES_DIR) / "configuration.xml"));
    watch.count = 0;
    const std::vector<std::u16string> secrets{kAccountName, kAccountPassword, kPassPhrase};
    for (const std::u16string& secret : secrets) WatchFor(secret);
    watch.armed = true;
    const int result = Export(file, kPassPhrase);
    watch.armed = false;
    ASSERT_EQ(result, 0);
    ASSERT_NE(ReadFile(file).find("<username>EncX "), std::string::npos) << "the account was exported";
    for (int i = 0; i < watch.count; ++i) {
      EXPECT_EQ(watch.hits[i].load(), 0)
          << "released blocks held " << U8(secrets[static_cast<std::size_t>(i / 2)])
          << (i % 2 == 0 ? " as UTF-8" : " as UTF-16");
    }
  }
}

}  // namespace
}  // namespace tvx::test
