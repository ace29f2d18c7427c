/*
 * Defines the log templates that settings.h declares, which callers need in full to instantiate
 * them. It relies on Kx, so settings.h includes it at its very end.
 */
#pragma once

#include <type_traits>

#include "frame/run_context.h"

namespace trevaux {
namespace detail {
// Only UTF-16 pointers and integers pass: a std::u16string or a double stops the build instead of
// reaching the library's variable arguments.
template <typename T>
auto ToLibraryArg(T value) {
  if constexpr (std::is_same_v<T, const char16_t*> || std::is_same_v<T, char16_t*>) {
    return Kx(value);
  } else {
    static_assert(std::is_integral_v<T>, "log arguments are UTF-16 texts or integers");
    return value;
  }
}
}  // namespace detail

template <typename... Args>
void LogDebugFmt(const char16_t* format, Args... args) {
  log_debug_fmt(run_context.log_handle, Kx(format), detail::ToLibraryArg(args)...);
}

template <typename... Args>
void LogInfoFmt(const char16_t* format, Args... args) {
  log_info_fmt(run_context.log_handle, Kx(format), detail::ToLibraryArg(args)...);
}

}  // namespace trevaux
