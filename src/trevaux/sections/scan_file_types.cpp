// "scan_file_types" and "exclusions" of either scanner. The lists live in the
// settings library and travel whole, one call each; the selection between all
// files and listed types is a registry value of the scanner's key.
#include "sections/scan_file_types.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "document/config_file.h"
#include "document/diagnostics.h"
#include "document/text.h"
#include "document/values.h"
#include "frame/run_context.h"
#include "sections/scan_lists.h"
#include "storage/keys.h"
#include "storage/registry.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

// Bit of "scanselection" and of the records' scan_selection: only files with
// a listed extension are scanned.
constexpr std::uint32_t kListedTypesOnly = 0x2;
constexpr std::uint32_t kScanSelectionAllFiles = 0;
constexpr std::uint32_t kScanSelectionListedTypes = 3;

bool IsKnownScanner(std::int32_t scanner) {
  return scanner == kScannerOnDemand || scanner == kScannerRealTime;
}

const char16_t* ScannerKey(std::int32_t scanner) {
  return scanner == kScannerOnDemand ? keys::kAv : keys::kFmon;
}

std::uint32_t ScanSelection(std::int32_t scanner) {
  if (scanner == kScannerOnDemand) {
    av_info record{};
    cfg_get_av_info(&record, 0);
    return record.scan_selection;
  }
  fmon_info record{};
  cfg_get_fmon_info(&record, 0);
  return record.scan_selection;
}

std::u16string TextOf(pugi::xml_node element) {
  std::u16string text;
  ReadTextElement(element, &text);
  return text;
}

// Replaces the list of kind with the pieces of text.
void SetListFromText(std::int32_t scanner, std::int32_t kind, const std::u16string& text,
                     std::uint32_t flag) {
  std::u16string list;
  if (SplitListText(text, &list)) cfg_set_av_scan_list(scanner, kind, Kx(list.c_str()), flag);
}

// Adds the path; a check hears of it when a rule drops it.
void AddPath(ExclusionPaths* paths, pugi::xml_node element, std::u16string_view path) {
  const char* rule = paths->Add(path);
  if (rule != nullptr && ChecksFile()) {
    ReportFinding(element, FindingKind::kExclusionDropped,
                  "\"" + Utf16ToUtf8(path) + "\" is dropped: " + rule);
  }
}

// The element's text, as ReadTextElement reads it, into *text, whose buffer
// serves one path after another.
void ReadPathText(pugi::xml_node element, std::u16string* text) {
  text->clear();
  const char* value = ElementText(element);
  if (value == nullptr) {
    // The empty text; a check hears of a text beside a comment read so.
    ReadTextElement(element, text);
    return;
  }
  const std::string_view bytes(value);
  // Paths are mostly ASCII, which widens byte by byte.
  unsigned char high_bits = 0;
  for (const char byte : bytes) high_bits |= static_cast<unsigned char>(byte) & 0x80;
  if (high_bits != 0) {
    *text = Utf8ToUtf16(bytes);
    return;
  }
  text->resize(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) (*text)[i] = static_cast<char16_t>(bytes[i]);
}

// What the drop rules look for, by ASCII code unit.
enum : std::uint8_t { kBlankUnit = 1, kForbiddenUnit = 2, kDotUnit = 4, kBackslashUnit = 8 };

constexpr std::array<std::uint8_t, 0x80> kUnitKinds = [] {
  std::array<std::uint8_t, 0x80> kinds{};
  for (const char blank : {' ', '\t', '\r', '\n'}) kinds[static_cast<std::size_t>(blank)] = kBlankUnit;
  for (const char forbidden : {'/', '<', '>', '?', '"', '|'}) {
    kinds[static_cast<std::size_t>(forbidden)] = kForbiddenUnit;
  }
  kinds['.'] = kDotUnit;
  kinds['\\'] = kBackslashUnit;
  return kinds;
}();

struct PathScan {
  bool only_blanks = true;
  bool parent_step = false;  // "..\" somewhere
  bool forbidden = false;    // one of / < > ? " |
};

// The drop rules' questions about a path, answered in one pass.
PathScan ScanPath(std::u16string_view path) {
  std::uint8_t every = kBlankUnit;  // the kinds every unit has
  std::uint8_t any = 0;             // the kinds some unit has
  bool parent_step = false;
  std::size_t dots = 0;  // dots just before this unit
  for (const char16_t unit : path) {
    const std::uint8_t kind = unit < 0x80 ? kUnitKinds[unit] : 0;
    every &= kind;
    any |= kind;
    parent_step |= kind == kBackslashUnit && dots >= 2;
    dots = kind == kDotUnit ? dots + 1 : 0;
  }
  return {every == kBlankUnit, parent_step, (any & kForbiddenUnit) != 0};
}

// The order of UTF-16 code units, four units at a time while the paths agree.
bool CodeUnitLess(std::u16string_view a, std::u16string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t at = 0;
  for (; at + 4 <= common; at += 4) {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    std::memcpy(&left, a.data() + at, sizeof left);
    std::memcpy(&right, b.data() + at, sizeof right);
    if (left != right) break;
  }
  for (; at < common; ++at) {
    if (a[at] != b[at]) return a[at] < b[at];
  }
  return a.size() < b.size();
}

}  // namespace

pugi::xml_node ExportScanFileTypes(pugi::xml_node parent, std::int32_t scanner) {
  if (!parent || !IsKnownScanner(scanner)) return {};
  const std::uint32_t selection = ScanSelection(scanner);

  kx_char* list = nullptr;
  std::uint32_t include_no_extension = 0;
  std::u16string extensions;
  if (IsTrue(cfg_get_av_scan_list(scanner, kScannedExtensions, 0, &list, &include_no_extension))) {
    extensions = JoinMultiString(U16(list));
  } else {
    include_no_extension = 0;
  }
  std::free(list);

  const pugi::xml_node scan_file_types = AppendElement(parent, u"scan_file_types");
  if (!scan_file_types) return {};
  WriteBooleanElement(scan_file_types, u"all_files", (selection & kListedTypesOnly) == 0);
  const pugi::xml_node file_types = AppendElement(scan_file_types, u"file_types");
  WriteTextElement(file_types, u"extensions", extensions.c_str());
  WriteBooleanElement(file_types, u"include_files_with_no_extension", include_no_extension != 0);
  return scan_file_types;
}

int ImportScanFileTypes(pugi::xml_node scan_file_types, std::int32_t scanner) {
  if (!scan_file_types) return 1;
  if (!IsKnownScanner(scanner)) return 0;

  std::uint32_t all_files = 0;
  if (const pugi::xml_node element = FindChild(scan_file_types, "all_files")) {
    ReadBooleanElement(element, &all_files);
    // Files of clients before 4.3.2 get each scanner's own choice: all files
    // on demand, listed types in real time.
    if (run_context.before_4_3_2) all_files = scanner == kScannerOnDemand ? 1 : 0;
  }
  const pugi::xml_node file_types = FindChild(scan_file_types, "file_types");
  std::uint32_t include_no_extension = 0;
  if (const pugi::xml_node element = FindChild(file_types, "include_files_with_no_extension")) {
    ReadBooleanElement(element, &include_no_extension);
  }
  SetListFromText(scanner, kScannedExtensions, TextOf(FindChild(file_types, "extensions")),
                  include_no_extension);

  CRegistry key(true, /*read_only=*/false);
  if (key.Open(ScannerKey(scanner))) {
    key.SetDword(u"scanselection", all_files != 0 ? kScanSelectionAllFiles : kScanSelectionListedTypes);
    key.SetDword(u"inc_no_ext", include_no_extension);
  }
  return 1;
}

int ImportExclusions(pugi::xml_node exclusions, std::int32_t scanner) {
  if (!exclusions) return 1;
  if (!IsKnownScanner(scanner)) return 0;

  SetListFromText(scanner, kExcludedExtensions,
                  TextOf(FindChild(FindChild(exclusions, "file_types"), "extensions")), 0);

  // Files and folders go into one list, checked as they are read; the
  // list's order and the dropping of repeats come at the end, once.
  ExclusionPaths accepted;
  std::u16string path;
  bool any_path_element = false;
  for (pugi::xml_node file = FindChild(exclusions, "file"); file; file = file.next_sibling("file")) {
    ReadPathText(file, &path);
    AddPath(&accepted, file, path);
    any_path_element = true;
  }
  for (pugi::xml_node folder = FindChild(exclusions, "folder"); folder;
       folder = folder.next_sibling("folder")) {
    // A folder names everything below it: it ends with a backslash unless it
    // is a pattern.
    ReadPathText(folder, &path);
    if (!path.empty() && path.back() != u'\\' && path.find(u'*') == std::u16string::npos)
      path.push_back(u'\\');
    AddPath(&accepted, folder, path);
    any_path_element = true;
  }
  // Without any path element the stored paths stay as they are; with some,
  // they are replaced, even by an empty list when every path was refused.
  if (!accepted.empty() || any_path_element) {
    std::u16string list;
    if (accepted.ToMultiString(&list)) cfg_set_av_scan_list(scanner, kExcludedPaths, Kx(list.c_str()), 0);
  }
  return 1;
}

const char* ExclusionDropRule(std::u16string_view path, std::u16string_view* kept) {
  std::u16string_view checked = path;
  const bool quoted = !path.empty() && path.front() == u'"';
  if (quoted) {
    checked.remove_prefix(1);
    checked = checked.substr(0, checked.find(u'"'));
  }
  // The rules in this order; a quoted path is never only blanks, and an
  // unquoted one is checked whole.
  const PathScan scan = ScanPath(checked);
  if (!quoted && scan.only_blanks) return "it is empty or only blanks";
  // An empty entry would end the stored multi-string early and lose every
  // path after it.
  if (checked.empty()) return "nothing stands between its quotes";
  if (checked.front() == u'.') return "it starts with \".\"";
  if (scan.parent_step) return "it contains \"..\\\"";
  if (scan.forbidden) return "it contains one of the characters / < > ? \" |";
  if (kept != nullptr) *kept = checked;
  return nullptr;
}

const char* ExclusionPaths::Add(std::u16string_view path) {
  std::u16string_view kept;
  const char* rule = ExclusionDropRule(path, &kept);
  if (rule != nullptr) return rule;
  spans_.emplace_back(text_.size(), kept.size());
  text_.append(kept);
  return nullptr;
}

std::vector<std::u16string_view> ExclusionPaths::InOrder() {
  std::vector<std::u16string_view> paths;
  paths.reserve(spans_.size());
  const std::u16string_view text = text_;
  for (const auto& [start, length] : spans_) paths.push_back(text.substr(start, length));
  // Files come before folders, each list often in order already: two runs
  // in order are merged, anything else is sorted.
  const auto second_run = std::is_sorted_until(paths.begin(), paths.end(), CodeUnitLess);
  if (second_run != paths.end()) {
    if (std::is_sorted(second_run, paths.end(), CodeUnitLess)) {
      std::inplace_merge(paths.begin(), second_run, paths.end(), CodeUnitLess);
    } else {
      std::sort(paths.begin(), paths.end(), CodeUnitLess);
    }
  }
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // Kept in that order, so that asking again costs a pass over sorted paths.
  spans_.clear();
  for (const std::u16string_view path : paths) {
    spans_.emplace_back(static_cast<std::size_t>(path.data() - text_.data()), path.size());
  }
  return paths;
}

bool ExclusionPaths::ToMultiString(std::u16string* list) {
  try {
    const std::vector<std::u16string_view> paths = InOrder();
    std::size_t units = 1;
    for (const std::u16string_view path : paths) units += path.size() + 1;
    list->clear();
    list->reserve(units);
    for (const std::u16string_view path : paths) {
      list->append(path);
      list->push_back(u'\0');
    }
    list->push_back(u'\0');
    return true;
  } catch (const std::bad_alloc&) {
    list->clear();
    return false;
  }
}

}  // namespace trevaux
