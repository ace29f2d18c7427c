// The platform calls of one module call, as the benchmark build counts them
// (tvx/call_counts.h), and their columns in the suite's table.
#pragma once

#include <tvx/call_counts.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

struct CallCounts {
  std::array<std::uint64_t, tvx::counts::kKindCount> of{};

  // The counts of what body does.
  template <typename Body>
  static CallCounts Of(Body&& body) {
    tvx::counts::Reset();
    body();
    CallCounts counts;
    for (int kind = 0; kind < tvx::counts::kKindCount; ++kind)
      counts.of[kind] = tvx::counts::Get(static_cast<tvx::counts::Kind>(kind));
    return counts;
  }

  std::uint64_t operator[](tvx::counts::Kind kind) const { return of[kind]; }

  // "open/query/set/delete/enumerate" of the registry.
  std::string Registry() const {
    char text[96];
    std::snprintf(text, sizeof text, "%llu/%llu/%llu/%llu/%llu",
                  static_cast<unsigned long long>(of[tvx::counts::kRegistryOpen]),
                  static_cast<unsigned long long>(of[tvx::counts::kRegistryQuery]),
                  static_cast<unsigned long long>(of[tvx::counts::kRegistrySet]),
                  static_cast<unsigned long long>(of[tvx::counts::kRegistryDelete]),
                  static_cast<unsigned long long>(of[tvx::counts::kRegistryEnumerate]));
    return text;
  }

  // The same as JSON members.
  std::string Json() const {
    static const char* const kNames[tvx::counts::kKindCount] = {
        "registry_open",    "registry_query",  "registry_set", "registry_delete", "registry_enumerate",
        "settings_library", "security_center", "installer",    "disk_sync"};
    std::string out = "{";
    for (int kind = 0; kind < tvx::counts::kKindCount; ++kind) {
      if (kind > 0) out += ", ";
      out += std::string("\"") + kNames[kind] + "\": " + std::to_string(of[kind]);
    }
    return out + "}";
  }
};

}  // namespace bench
