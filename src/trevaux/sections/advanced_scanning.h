// "compressed_files", "riskware", "adware" and "heuristic_scanning": the
// elements the on-demand and the real-time sections share, over the advanced
// record of their scanner (av_info_advanced or fmon_info_advanced, whose
// fields have the same names).
#pragma once

#include <kxsettings.h>

#include <cstdint>
#include <pugixml.hpp>

#include "document/values.h"
#include "storage/registry.h"

namespace trevaux {

// The grayware mask: bit 0x2 is adware, bits 2 to 15 the riskware
// categories; bit 0x1 and bits 16 to 31 belong to others and are kept.
inline constexpr std::uint32_t kRiskwareBits = 0xFFFC;
inline constexpr std::uint32_t kAdwareBit = 0x2;

inline constexpr std::uint32_t kMaxHeuristicLevel = 4;

// "compressed_files" and "heuristic_scanning" on import: values of the
// scanner's key, of the same names for both scanners.
inline constexpr ValueBinding kAdvancedScanningValues[] = {
    {"compressed_files", "scan", u"ScanCompressedFile", BindingKind::kBoolean},
    {"compressed_files", "maxsize", u"CompressedFileSizeLimit", BindingKind::kNumber},
    {"heuristic_scanning", "level", u"HeuristicScanLevel", BindingKind::kNumber, kMaxHeuristicLevel},
    {"heuristic_scanning", "action", u"HeuristicScanningAction", BindingKind::kNumber},
};

// Appends the four elements, each from the record read for it.
template <typename Record>
void ExportAdvancedScanning(pugi::xml_node section, const Record& compressed, const Record& grayware,
                            const Record& heuristics) {
  const pugi::xml_node compressed_files = AppendElement(section, u"compressed_files");
  WriteBooleanElement(compressed_files, u"scan", compressed.scan_compressed != 0);
  WriteNumberElement(compressed_files, u"maxsize", compressed.compressed_size_limit);

  WriteBooleanElement(AppendElement(section, u"riskware"), u"enabled",
                      (grayware.grayware_mask & kRiskwareBits) != 0);
  WriteBooleanElement(AppendElement(section, u"adware"), u"enabled",
                      (grayware.grayware_mask & kAdwareBit) != 0);

  const pugi::xml_node heuristic_scanning = AppendElement(section, u"heuristic_scanning");
  WriteNumberElement(heuristic_scanning, u"level", heuristics.heuristic_level);
  WriteNumberElement(heuristic_scanning, u"action", heuristics.heuristic_action);
}

// Sets or clears bits of the grayware mask as the "enabled" element says:
// the record is read (variant 0), changed when the element is there, and
// stored whether or not it is.
template <typename Record>
void ImportGraywareBits(pugi::xml_node enabled_element, std::uint32_t bits,
                        kx_bool (*get)(Record*, std::int32_t), kx_bool (*set)(const Record*)) {
  Record record{};
  get(&record, 0);
  if (enabled_element) {
    std::uint32_t enabled = 0;
    ReadBooleanElement(enabled_element, &enabled);
    record.grayware_mask = enabled != 0 ? record.grayware_mask | bits : record.grayware_mask & ~bits;
  }
  set(&record);
}

// Stores the choice of the extended signature database: the value
// "UseExtremeDB" of the scanner's open key, then the advanced record's field
// (the record read with variant 0, changed and stored).
template <typename Record>
void StoreExtremeDbChoice(CRegistry& key, std::uint32_t value, kx_bool (*get)(Record*, std::int32_t),
                          kx_bool (*set)(const Record*)) {
  key.SetDword(u"UseExtremeDB", value);
  Record record{};
  get(&record, 0);
  record.use_extreme_db = value;
  set(&record);
}

}  // namespace trevaux
