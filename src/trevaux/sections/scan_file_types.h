// "scan_file_types" and "exclusions", shared by the on-demand and the
// real-time sections.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <set>
#include <string>

namespace trevaux {

enum Scanner : std::int32_t {
  kScannerOnDemand = 0,
  kScannerRealTime = 1,
};

enum ScanListKind : std::int32_t {
  kScannedExtensions = 0,
  kExcludedExtensions = 1,
  kExcludedPaths = 2,
};

// Paths ordered by UTF-16 code unit, each once.
using PathSet = std::set<std::u16string>;

pugi::xml_node ExportScanFileTypes(pugi::xml_node parent, std::int32_t scanner);
int ImportScanFileTypes(pugi::xml_node scan_file_types, std::int32_t scanner);
int ImportExclusions(pugi::xml_node exclusions, std::int32_t scanner);
// Adds path to result unless a rule drops it; returns that rule, in words,
// or null when the path was kept.
const char* AddCheckedExclusion(PathSet* result, const std::u16string& path);

}  // namespace trevaux
