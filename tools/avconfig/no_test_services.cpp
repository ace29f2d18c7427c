#include "test_services.h"

namespace avconfig {

// The avconfig that ships leaves every service to the system.
void StartTestServices() {}

}  // namespace avconfig
