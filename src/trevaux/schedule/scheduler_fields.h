// Values of the scheduler entries' fields that the module reads and writes.
#pragma once

#include <cstdint>

namespace trevaux {

// type: when an entry runs.
inline constexpr std::uint32_t kRecurringEntry = 3;  // by its recursive_type
inline constexpr std::uint32_t kDatedEntry = 4;      // once, on its date

// apptype: the program an entry runs.
inline constexpr std::uint32_t kScanTaskAppType = 1;  // the scan task program

// recursive_type of a recurring entry.
inline constexpr std::uint32_t kDaily = 6;
inline constexpr std::uint32_t kWeekly = 7;
inline constexpr std::uint32_t kMonthly = 8;
// Scan entries with this recursive_type are not scheduled scans to switch
// off.
inline constexpr std::uint32_t kKeptEnabledRecursiveType = 4;

// The task kind of sch_run_task_admin that updates the client.
inline constexpr std::uint32_t kUpdateTask = 2;

}  // namespace trevaux
