// Work run on a thread of its own with a stack of a given size, so that a
// test finds recursion on the depth of its input with small inputs: a
// thread's default stack on Windows is 1 MB, the service that calls the
// module runs on such threads.
#pragma once

#include <cstddef>
#include <functional>

namespace tvx::test {

// Runs work on a new thread whose stack holds stack_bytes and waits for it.
// False when the thread could not be started (work did not run).
bool RunOnStack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace tvx::test
