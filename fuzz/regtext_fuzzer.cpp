// The .reg reader on a store emptied before every input. What it accepts must
// export, and the export must read back into the same registry: the text
// form loses nothing.
#include <regtext.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_machine.h"

namespace {

constexpr const char16_t* kRoots[] = {u"HKEY_LOCAL_MACHINE", u"HKEY_CURRENT_USER"};

std::string ExportRoot(const char16_t* root) {
  std::string text;
  tvx::regtext::Error error;
  if (!tvx::regtext::Export(root, tvx::regtext::Form::kText, &text, &error)) {
    tvx::fuzz::Fail("export of an imported registry failed: " + error.message);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tvx::fuzz::SetUpMachine();
  tvx::fuzz::ResetMachine(/*with_sample=*/false);
  tvx::regtext::Error error;
  if (!tvx::regtext::Import(std::string_view(reinterpret_cast<const char*>(data), size), &error)) return 0;
  std::string first[2];
  for (int i = 0; i < 2; ++i) first[i] = ExportRoot(kRoots[i]);

  tvx::fuzz::ResetMachine(/*with_sample=*/false);
  for (const std::string& text : first) {
    if (!tvx::regtext::Import(text, &error)) {
      tvx::fuzz::Fail("an exported registry does not import: line " + std::to_string(error.line) + ": " +
                      error.message);
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (ExportRoot(kRoots[i]) != first[i])
      tvx::fuzz::Fail("export, import and export again gives another text");
  }
  return 0;
}
