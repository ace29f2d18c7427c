// The handles this process holds open (registry keys, files and the rest),
// counted in the system's list of handles (GetProcessHandleCount answers 0
// under Wine). Events and semaphores are left out: the C++ runtime makes them
// for its locks the first time an exception passes through them, and keeps
// them.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tvx::test {

inline std::size_t ProcessHandleCount() {
  // NtQuerySystemInformation's SystemExtendedHandleInformation, and the
  // layout of its entries.
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kExtendedHandleInformation = 64;
  constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004L);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) throw std::runtime_error("cannot find NtQuerySystemInformation");
  struct Entry {
    PVOID object;
    ULONG_PTR process;
    ULONG_PTR handle;
    ULONG access;
    USHORT creator_back_trace;
    USHORT object_type;
    ULONG attributes;
    ULONG reserved;
  };
  struct List {
    ULONG_PTR count;
    ULONG_PTR reserved;
    Entry entries[1];
  };
  // An event of this process's own, to tell the type of events in the list.
  using Owned = std::unique_ptr<void, decltype(&::CloseHandle)>;
  const Owned event(::CreateEventW(nullptr, TRUE, FALSE, nullptr), &::CloseHandle);
  const Owned semaphore(::CreateSemaphoreW(nullptr, 0, 1, nullptr), &::CloseHandle);
  if (event == nullptr || semaphore == nullptr) throw std::runtime_error("cannot create an event");
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const LONG status =
        query(kExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kLengthMismatch) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status < 0) throw std::runtime_error("cannot list the system's handles");
    break;
  }
  const auto* list = reinterpret_cast<const List*>(buffer.data());
  const auto self = static_cast<ULONG_PTR>(::GetCurrentProcessId());
  const auto type_of = [&](HANDLE handle) -> USHORT {
    for (ULONG_PTR i = 0; i < list->count; ++i) {
      const Entry& entry = list->entries[i];
      if (entry.process == self && entry.handle == reinterpret_cast<ULONG_PTR>(handle))
        return entry.object_type;
    }
    return 0;
  };
  const USHORT event_type = type_of(event.get());
  const USHORT semaphore_type = type_of(semaphore.get());
  std::size_t count = 0;
  for (ULONG_PTR i = 0; i < list->count; ++i) {
    const Entry& entry = list->entries[i];
    if (entry.process == self && entry.object_type != event_type && entry.object_type != semaphore_type)
      ++count;
  }
  return count;
}

}  // namespace tvx::test
