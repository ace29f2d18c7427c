// The journal of a change set on disk: what a unit of work is about to apply,
// written whole before it touches the registry, so that the next unit of
// work can finish it after a kill.
//
// Version 1, every number little-endian:
//   "TVXJ"  u32 version (1)  u32 payload length  u32 zlib crc32 of the payload
//   payload: u32 count, then count changes, each
//     u8 kind (tvx::reg::Change::Kind)  u8 root (0 HKEY_LOCAL_MACHINE, 1 HKEY_CURRENT_USER)
//     u32 path length in UTF-16 units, the path (UTF-16LE)
//     u32 name length in UTF-16 units, the name (UTF-16LE)
//     u32 type  u32 data length in bytes, the data
// Only what applying needs is kept: no value's old data.
#pragma once

#include <tvx/registry.h>

#include <string>
#include <string_view>
#include <vector>

namespace tvx::journal {

inline constexpr std::uint32_t kVersion = 1;

std::string Encode(const std::vector<reg::Change>& changes);

enum class ReadResult {
  kOk,
  kCutShort,        // shorter or longer than its header says, or its checksum fails
  kUnknownVersion,  // a journal of another version of the format
  kNotAJournal,     // no journal's mark at its start
  // Whole by its length and checksum, yet its changes do not read: not
  // written by this format's writer, so never taken for a journal cut short.
  kMalformed,
};
ReadResult Decode(std::string_view bytes, std::vector<reg::Change>* changes);

// The reason a result gives, for people.
const char* Describe(ReadResult result);

}  // namespace tvx::journal
