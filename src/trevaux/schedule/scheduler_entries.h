// Scheduler entries of the scan task program: the parameter texts that tell
// av_task.exe what to scan, the identity with which import recognises an entry,
// and the default weekly full scan.
#pragma once

#include <kxsettings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trevaux {

inline constexpr char16_t kScanTaskProgram[] = u"av_task.exe";

enum class ScanKind { kNone, kFull, kQuick, kDirectory };

// The number after "-o" in a parameter text.
using ScanOptions = std::uint32_t;
inline constexpr ScanOptions kScanNetworkDrives = 0x01;
inline constexpr ScanOptions kScanRemovableMedia = 0x02;
inline constexpr ScanOptions kScanPriorityMask = 0xF0;
inline constexpr ScanOptions kScanPriority0 = 0x10;
inline constexpr ScanOptions kScanPriority1 = 0xF0;
inline constexpr ScanOptions kScanPriority2 = 0x20;
// Removable media, priority 0: every directory scan.
inline constexpr ScanOptions kDirectoryScanOptions = 18;

// Parameter texts hold at most this many characters.
inline constexpr std::size_t kMaxScanParameterChars = 519;

// 2 for the priority field 0x20, 1 for 0xF0, 0 for anything else.
std::uint32_t ScanPriority(ScanOptions options);

struct ScanParameter {
  std::u16string param;        // for av_task.exe
  std::u16string description;  // display text, in the thread's UI language
};

// The parameter text and description of a scan: options count for full scans,
// directory for directory scans (quoted when it holds a space).
ScanParameter BuildScanParameter(ScanKind kind, ScanOptions options, std::u16string_view directory);

struct ParsedScanParameter {
  ScanKind kind = ScanKind::kNone;
  ScanOptions options = 0;
  std::u16string directory;  // directory scans only, without enclosing quotes
};

// Kind, options and directory of a parameter text. A null param reads as empty.
ParsedScanParameter ParseScanParameter(const char16_t* param);

// CRC-32 fingerprint of an entry's settings (not of its id, program,
// description or date).
std::uint32_t ComputeEntryIdentity(std::uint32_t type, std::uint32_t apptype, std::uint32_t enabled,
                                   std::uint32_t recursive_type, std::uint32_t day_of_week,
                                   std::uint32_t day_of_month, std::uint32_t start_hour,
                                   std::uint32_t start_min, std::u16string_view param);
// The identity of an existing entry, from its own fields.
std::uint32_t ComputeEntryIdentity(const sch_entry& entry);

// Entries of the antivirus task program that are not of types 2, 5 or 9.
bool IsScanEntry(const sch_entry& entry);

// Writes the default weekly full scan straight into the scheduler's key,
// unless another vendor's antivirus product is registered.
void AddDefaultFullScanEntry();

}  // namespace trevaux
