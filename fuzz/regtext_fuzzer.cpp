// The .reg reader on an empty store. What it accepts must export, and the
// export as a registry editor file must read back into the same registry: that
// form loses nothing. (The UTF-8 text form shows a lone surrogate in a name as
// U+FFFD, so it is only required to succeed.)
// The whole round trip is one unit of work that is abandoned, so the store is
// empty again for the next input without a single commit; an input that does
// not parse never writes at all.
#include <regtext.h>
#include <tvx/registry.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_machine.h"

namespace {

constexpr const char16_t* kRoots[] = {u"HKEY_LOCAL_MACHINE", u"HKEY_CURRENT_USER"};

std::string ExportRoot(const char16_t* root, tvx::regtext::Form form = tvx::regtext::Form::kEditorFile) {
  std::string text;
  tvx::regtext::Error error;
  if (!tvx::regtext::Export(root, form, &text, &error)) {
    tvx::fuzz::Fail("export of an imported registry failed: " + error.message);
  }
  return text;
}

// The first line where two exports differ, both ways, for the report.
std::string FirstDifference(const std::string& first, const std::string& second) {
  std::size_t at = 0;
  while (at < first.size() && at < second.size() && first[at] == second[at]) ++at;
  const std::size_t line = first.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  const auto line_of = [start](const std::string& text) {
    return text.substr(start, text.find('\n', start) - start);
  };
  return "first: \"" + line_of(first) + "\", then: \"" + line_of(second) + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tvx::fuzz::PrepareMachineOnce(/*with_sample=*/false);
  tvx::reg::CallScope undone;
  if (undone.Abandon() != tvx::reg::kOk) tvx::fuzz::Fail("the store cannot undo a unit of work");
  tvx::regtext::Error error;
  if (!tvx::regtext::Import(std::string_view(reinterpret_cast<const char*>(data), size), &error)) return 0;
  std::string first[2];
  for (int i = 0; i < 2; ++i) {
    first[i] = ExportRoot(kRoots[i]);
    ExportRoot(kRoots[i], tvx::regtext::Form::kText);
  }

  tvx::fuzz::ClearMachine();
  for (const std::string& text : first) {
    if (!tvx::regtext::Import(text, &error)) {
      tvx::fuzz::Fail("an exported registry does not import: line " + std::to_string(error.line) + ": " +
                      error.message);
    }
  }
  for (int i = 0; i < 2; ++i) {
    const std::string again = ExportRoot(kRoots[i]);
    if (again != first[i]) {
      tvx::fuzz::Fail("export, import and export again gives another text; " +
                      FirstDifference(first[i], again));
    }
  }
  return 0;
}
