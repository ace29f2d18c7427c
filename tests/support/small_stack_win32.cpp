#include <windows.h>

#include "support/small_stack.h"

namespace tvx::test {
namespace {

DWORD WINAPI RunWork(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return 0;
}

}  // namespace

bool RunOnStack(std::size_t stack_bytes, const std::function<void()>& work) {
  // The size is what the thread may use at most (reserved), not only what it
  // starts with (committed).
  HANDLE thread = ::CreateThread(nullptr, stack_bytes, RunWork, const_cast<std::function<void()>*>(&work),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  const bool joined = ::WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0;
  ::CloseHandle(thread);
  return joined;
}

}  // namespace tvx::test
