// Shared pieces of the scenarios for the general settings, on-demand
// scanning, scan file types, exclusions and virus submission.
#pragma once

#include <kxsettings.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "scenario/section_file.h"
#include "support/machine_fixture.h"

namespace tvx::test {

inline constexpr char16_t kAvKey[] = u"software\\Vellmar\\Sentrova\\KX_AV";
inline constexpr char16_t kFmonKey[] = u"software\\Vellmar\\Sentrova\\KX_FMON";
inline constexpr char16_t kSubmitKey[] = u"software\\Vellmar\\Sentrova\\KX_SUBMIT";

inline constexpr char kClientKeys[] =
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_FMON]\n"
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_SUBMIT]\n";

enum class Partial { kAbsent, kYes, kNo };

// A configuration file of version whose "antivirus" element holds content.
// Without a partial_configuration element the module goes on with the one of
// the previous import (partial at load).
inline std::string ConfigFileText(const std::string& version, Partial partial, const std::string& content) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sentrova_configuration>\n<sentrova_version>" + version +
      "</sentrova_version>\n";
  if (partial != Partial::kAbsent) {
    text += std::string("<partial_configuration>") + (partial == Partial::kYes ? "1" : "0") +
            "</partial_configuration>\n";
  }
  return text + "<antivirus>\n" + content + "\n</antivirus>\n</sentrova_configuration>\n";
}

// The entries of a stored scan list, in their order.
inline std::vector<std::string> ScanList(std::int32_t scanner, std::int32_t kind,
                                         std::uint32_t* flag = nullptr) {
  kx_char* list = nullptr;
  std::uint32_t stored_flag = 0;
  std::vector<std::string> entries;
  if ((cfg_get_av_scan_list(scanner, kind, 0, &list, &stored_flag) & 1) == 0 || list == nullptr) {
    entries.push_back("(not delivered)");
    return entries;
  }
  for (const kx_char* entry = list; *entry != 0;) {
    const std::u16string text(reinterpret_cast<const char16_t*>(entry));
    entries.push_back(U8(text));
    entry += text.size() + 1;
  }
  std::free(list);
  if (flag != nullptr) *flag = stored_flag;
  return entries;
}

inline void StoreScanList(std::int32_t scanner, std::int32_t kind, const std::vector<std::u16string>& entries,
                          std::uint32_t flag = 0) {
  std::u16string list;
  for (const std::u16string& entry : entries) list += entry + u'\0';
  list += u'\0';
  ASSERT_NE(cfg_set_av_scan_list(scanner, kind, reinterpret_cast<const kx_char*>(list.c_str()), flag) & 1, 0);
}

inline av_info_advanced AvInfoAdvanced() {
  av_info_advanced record{};
  cfg_get_av_info_advanced(&record, 0);
  return record;
}

// The element at path ("on_demand_scanning/scan_file_types") below the
// exported file's antivirus element.
inline pugi::xml_node ExportedElement(const pugi::xml_document& document, const char* path) {
  return document.child("sentrova_configuration").child("antivirus").first_element_by_path(path);
}

// The plain text of an "EncX " value, or "(cannot decrypt)".
inline std::string DecryptValue(const std::string& value, const char16_t* pass_phrase) {
  const std::string prefix = "EncX ";
  if (value.rfind(prefix, 0) != 0 || (value.size() - prefix.size()) % 2 != 0) return "(cannot decrypt)";
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = prefix.size(); i < value.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(value.substr(i, 2), nullptr, 16)));
  }
  std::vector<std::uint8_t> plain(bytes.size() + 1);
  auto length = static_cast<std::uint32_t>(plain.size());
  if (decrypt_buffer(bytes.data(), static_cast<std::uint32_t>(bytes.size()), plain.data(), &length,
                     reinterpret_cast<const kx_char*>(pass_phrase)) != 0) {
    return "(cannot decrypt)";
  }
  return std::string(plain.begin(), plain.begin() + length);
}

}  // namespace tvx::test
