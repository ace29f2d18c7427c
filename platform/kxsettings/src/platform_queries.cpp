// Platform and component queries. Builds without the Windows services read
// what they would report from the emulation keys of the machine store.
#include "kx_internal.h"

namespace {

using kx::Guarded;
namespace reg = tvx::reg;

std::uint32_t EmulationDword(const char16_t* key_path, const char16_t* name, std::uint32_t fallback) {
  const kx::ScopedKey key = kx::OpenMachineKey(key_path, reg::kKeyRead);
  if (!key) return fallback;
  return kx::ReadDword(key.get(), name).value_or(fallback);
}

}  // namespace

extern "C" {

KX_API kx_bool is64Bit(void) { return sizeof(void*) == 8 ? 1 : 0; }

KX_API kx_bool os_is_windows_Vista(void) {
  return Guarded<kx_bool>(1, []() -> kx_bool {
    return EmulationDword(kx::kEmulationKey, u"os_is_windows_Vista", 1) != 0 ? 1 : 0;
  });
}

KX_API kx_bool os_support_WSC(void) {
  return Guarded<kx_bool>(
      1, []() -> kx_bool { return EmulationDword(kx::kEmulationKey, u"os_support_WSC", 1) != 0 ? 1 : 0; });
}

KX_API kx_bool IsComponentInstalled(uint32_t component) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    const std::string number = std::to_string(component);
    const std::u16string name(number.begin(), number.end());
    return EmulationDword(kx::kComponentsKey, name.c_str(), 0) != 0 ? 1 : 0;
  });
}

}  // extern "C"
