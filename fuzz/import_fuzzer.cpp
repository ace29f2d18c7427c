// ImportFromXml on a configuration file made of the input, applied to the
// sample machine (prepared once). Each import runs inside an outer unit of
// work that is abandoned, so that the store is back as before for the next
// input without being rebuilt.
#include <trevaux/trevaux.h>
#include <tvx/registry.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tvx::fuzz::PrepareMachineOnce(/*with_sample=*/true);
  tvx::fuzz::ResetRunContext();
  const std::u16string path = tvx::fuzz::WriteConfigurationFile(data, size);
  std::int32_t result = 0;
  {
    tvx::reg::CallScope undone;
    if (undone.Abandon() != tvx::reg::kOk) tvx::fuzz::Fail("the store cannot undo a unit of work");
    result = ImportFromXml(path.c_str(), u"7", nullptr);
  }
  if (result != 0 && result != -1) tvx::fuzz::Fail("ImportFromXml returned neither 0 nor -1");
  tvx::fuzz::TrimLog();
  return 0;
}
