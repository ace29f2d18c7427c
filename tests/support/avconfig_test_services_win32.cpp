// The test build's avconfig.exe: with AVCONFIG_EMULATED_SECURITY_CENTER=1 the
// security center serves the products of the emulation keys, as on the
// builds without Windows, through the module's real WMI client code.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/emulated_wmi_win32.h"
#include "test_services.h"

namespace avconfig {

void StartTestServices() {
  const char* emulated = std::getenv("AVCONFIG_EMULATED_SECURITY_CENTER");
  if (emulated == nullptr || std::strcmp(emulated, "1") != 0) return;
  // COM stays initialised on this thread, where every command runs, for as
  // long as the process lives: the registration lives in its apartment.
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    throw std::runtime_error("cannot initialise COM for the emulated security center");
  }
  tvx::test::wmi::ServeProducts(&tvx::test::wmi::EmulationKeys());
}

}  // namespace avconfig
