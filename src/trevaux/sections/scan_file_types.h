// "scan_file_types" and "exclusions", shared by the on-demand and the
// real-time sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

pugi::xml_node ExportScanFileTypes(pugi::xml_node parent, std::int32_t scanner);
int ImportScanFileTypes(pugi::xml_node scan_file_types, std::int32_t scanner);
int ImportExclusions(pugi::xml_node exclusions, std::int32_t scanner);

// The rule that drops an exclusion path, in words, or null when the path is
// kept; then *kept (unless null) is what is stored of it: the path, or what
// stands after its opening quote up to the next one.
const char* ExclusionDropRule(std::u16string_view path, std::u16string_view* kept);

// The exclusion paths of one list, gathered in one pass: each is checked as
// it is added and kept in one buffer; the kept ones are put in order once,
// when they are asked for.
class ExclusionPaths {
 public:
  // Adds path unless a rule drops it; returns that rule, in words, or null
  // when the path was kept.
  const char* Add(std::u16string_view path);
  bool empty() const { return spans_.empty(); }
  // The kept paths in the order of their UTF-16 code units, each once; valid
  // until the next Add.
  std::vector<std::u16string_view> InOrder();
  // The same as a multi-string. False when memory runs out.
  bool ToMultiString(std::u16string* list);

 private:
  std::u16string text_;                                     // the kept paths one after another
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // each one's start in text_ and length
};

}  // namespace trevaux
