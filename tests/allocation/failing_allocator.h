// The program's global operator new, replaced so that one chosen allocation
// fails: the N-th allocation after FailAllocation(N) throws std::bad_alloc
// (the nothrow forms return null). It reaches the code linked into the
// program, and on builds with a dynamic linker that lets a program's
// operator new stand for every library's (ELF), the libraries' code too.
#pragma once

#include <cstddef>

namespace tvx::test {

// Counts allocations from now and makes the n-th fail; 0 makes none fail.
void FailAllocation(std::size_t n);
// True when the chosen allocation was reached (and failed) since
// FailAllocation.
bool AllocationFailed();

}  // namespace tvx::test
