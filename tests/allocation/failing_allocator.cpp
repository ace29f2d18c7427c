#include "allocation/failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {

// 0 while no allocation is to fail; else the number of the one that fails.
std::size_t failing_allocation = 0;
std::size_t allocations = 0;
bool failed = false;

void* Allocate(std::size_t size) {
  if (failing_allocation != 0 && ++allocations == failing_allocation) {
    failed = true;
    throw std::bad_alloc();
  }
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace tvx::test {

void FailAllocation(std::size_t n) {
  allocations = 0;
  failed = false;
  failing_allocation = n;
}

bool AllocationFailed() { return failed; }

}  // namespace tvx::test
