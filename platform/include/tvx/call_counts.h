// Counts of the calls that the platform layer makes on the module's behalf:
// registry calls, settings-library calls, security-center connections and
// installer queries. Only the benchmark build counts (TREVAUX_COUNT_CALLS);
// in every other build Count() is empty and inlined away.
#pragma once

#include <tvx/registry.h>

#include <cstdint>

namespace tvx::counts {

enum Kind : int {
  kRegistryOpen,       // OpenKey, CreateKey
  kRegistryQuery,      // QueryValue
  kRegistrySet,        // SetValue
  kRegistryDelete,     // DeleteValue, DeleteKeyTree
  kRegistryEnumerate,  // EnumKey, EnumValue
  kSettingsLibrary,    // every exported function of the settings library
  kSecurityCenter,     // connections to the security center's namespace
  kInstaller,          // installer queries (related products, product info)
  kDiskSync,           // writes made durable: a committed store transaction; a flushed journal or hive
  kKindCount,
};

#if defined(TVX_COUNT_CALLS)
TVX_REGISTRY_API void Add(Kind kind);
// The count since the last Reset (counts of the whole process).
TVX_REGISTRY_API std::uint64_t Get(Kind kind);
TVX_REGISTRY_API void Reset();
inline constexpr bool kCounting = true;
inline void Count(Kind kind) { Add(kind); }
#else
inline constexpr bool kCounting = false;
inline void Count(Kind) {}
#endif

}  // namespace tvx::counts
