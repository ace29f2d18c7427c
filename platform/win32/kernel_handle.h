// The owner of a handle of a kernel object (a thread, a token, a file) that
// CloseHandle closes.
#pragma once

#include <windows.h>

#include <tvx/scoped_handle.h>

namespace tvx::win32 {

struct KernelHandleTraits {
  using Handle = HANDLE;
  static void Close(HANDLE handle) { ::CloseHandle(handle); }
};
using KernelHandle = ScopedHandle<KernelHandleTraits>;

}  // namespace tvx::win32
