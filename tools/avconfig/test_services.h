// Services that a test build of avconfig puts in place of the system's before
// it runs a command, so that tests can describe what the machine would hold.
// The avconfig that ships serves none (no_test_services.cpp).
#pragma once

namespace avconfig {

void StartTestServices();

}  // namespace avconfig
