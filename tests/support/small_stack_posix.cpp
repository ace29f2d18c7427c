/*
 * Runs a function on a new thread with a chosen stack size and waits for it to end.
 */
#include <pthread.h>

#include <algorithm>
#include <climits>

#include "support/small_stack.h"

namespace tvx::test {
namespace {

void* RunWork(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

bool RunOnStack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // pthread_attr_setstacksize refuses less than PTHREAD_STACK_MIN, so a smaller request is raised
  // to it.
  const std::size_t size = std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN);
  pthread_t thread;
  const bool started =
      pthread_attr_setstacksize(&attributes, size) == 0 &&
      pthread_create(&thread, &attributes, RunWork, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return false;
  // The thread holds only the address of work, so it must end before this returns.
  return pthread_join(thread, nullptr) == 0;
}

}  // namespace tvx::test
