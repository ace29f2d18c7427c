#include "dry_run.h"

#include <tvx/codepage.h>
#include <tvx/registry.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

namespace avconfig {
namespace {

namespace reg = tvx::reg;

constexpr std::u16string_view kRoot = u"HKEY_LOCAL_MACHINE";
constexpr std::u16string_view kProduct = u"HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\";
constexpr std::u16string_view kScheduler = u"HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\";
// The settings library's key for protecting values at rest: its value is a
// secret and is never shown.
constexpr std::u16string_view kMachineKey = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\MachineKey";
// How the settings library marks a value protected at rest: sealed with the
// machine key of the stand-in builds, or with DPAPI on Windows.
constexpr std::string_view kProtectedMagics[] = {{"TVXPROT\x01", 8}, {"TVXDPAP\x01", 8}};

// Where the settings library keeps its record fields and lists: the key
// below the product's key, the value, the field.
struct FieldPlace {
  std::u16string_view key;
  std::u16string_view value;
  const char* field;
};

constexpr FieldPlace kFields[] = {
    {u"KX_AV", u"scanaction", "av_info.on_virus_found"},
    {u"KX_AV", u"scanselection", "av_info.scan_selection"},
    {u"KX_AV", u"shell", "av_info.shell_integration"},
    {u"KX_AV", u"removable_scan_option", "av_info.scan_on_insertion"},
    {u"KX_AV", u"pause_background_scan", "av_info.pause_on_battery"},
    {u"KX_AV", u"allow_admin_to_stop", "av_info.allow_admin_to_stop"},
    {u"KX_AV", u"skip_trusted_source_file", "av_info.skip_trusted_source_file"},
    {u"KX_AV", u"ScanCompressedFile", "av_info_advanced.scan_compressed"},
    {u"KX_AV", u"CompressedFileSizeLimit", "av_info_advanced.compressed_size_limit"},
    {u"KX_AV", u"GraywareMask", "av_info_advanced.grayware_mask"},
    {u"KX_AV", u"HeuristicScanLevel", "av_info_advanced.heuristic_level"},
    {u"KX_AV", u"HeuristicScanningAction", "av_info_advanced.heuristic_action"},
    {u"KX_AV", u"UseExtremeDB", "av_info_advanced.use_extreme_db"},
    {u"KX_AV", u"enabled", "general_info.av_enabled"},
    {u"KX_AV", u"lastscantime", "general_info.last_scan_time"},
    {u"KX_FMON", u"OnVirusAction", "fmon_info.on_virus_found"},
    {u"KX_FMON", u"OnCBBSVirusAction", "fmon_info.cloud_on_virus_found"},
    {u"KX_FMON", u"scanselection", "fmon_info.scan_selection"},
    {u"KX_FMON", u"ShowPopup", "fmon_info.show_popup"},
    {u"KX_FMON", u"SkipSessionZero", "fmon_info.skip_session_zero"},
    {u"KX_FMON", u"skip_trusted_source_file", "fmon_info.skip_trusted_source_file"},
    {u"KX_FMON", u"amsi_enabled", "fmon_info.amsi_enabled"},
    {u"KX_FMON", u"ScanCompressedFile", "fmon_info_advanced.scan_compressed"},
    {u"KX_FMON", u"CompressedFileSizeLimit", "fmon_info_advanced.compressed_size_limit"},
    {u"KX_FMON", u"GraywareMask", "fmon_info_advanced.grayware_mask"},
    {u"KX_FMON", u"HeuristicScanLevel", "fmon_info_advanced.heuristic_level"},
    {u"KX_FMON", u"HeuristicScanningAction", "fmon_info_advanced.heuristic_action"},
    {u"KX_FMON", u"UseExtremeDB", "fmon_info_advanced.use_extreme_db"},
    {u"KX_FMON", u"scan_options", "fmon_info_advanced.scan_options"},
    {u"KX_SANDBOX", u"use_sandbox_signatures", "sandbox_settings.use_sandbox_signatures"},
    {u"KX_REGMON", u"show_popup", "regmon pop-up flag"},
    {u"KX_EXCHANGE", u"integrate", "exchange_server_settings.integrate"},
    {u"KX_EXCHANGE", u"action", "exchange_server_settings.action"},
    {u"KX_UPDATE", u"use_custom_server", "update_settings.use_custom_server"},
    {u"KX_UPDATE", u"port", "update_settings.port"},
    {u"KX_UPDATE", u"server", "update_settings.server"},
};

constexpr FieldPlace kLists[] = {
    {u"KX_AV", u"scan_ext_list", "scan_ext_list of the on-demand scanner (0)"},
    {u"KX_AV", u"inc_no_ext", "flag of scan_ext_list of the on-demand scanner (0)"},
    {u"KX_AV", u"exc_ext_list", "exc_ext_list of the on-demand scanner (0)"},
    {u"KX_AV", u"exc_path_list", "exc_path_list of the on-demand scanner (0)"},
    {u"KX_FMON", u"scan_ext_list", "scan_ext_list of the real-time scanner (1)"},
    {u"KX_FMON", u"inc_no_ext", "flag of scan_ext_list of the real-time scanner (1)"},
    {u"KX_FMON", u"exc_ext_list", "exc_ext_list of the real-time scanner (1)"},
    {u"KX_FMON", u"exc_path_list", "exc_path_list of the real-time scanner (1)"},
};

// Registry names compare without regard to case; these are all ASCII.
bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - u'a' + u'A');
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - u'a' + u'A');
    if (x != y) return false;
  }
  return true;
}

bool StartsWithName(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

const char* PlaceOf(const FieldPlace* begin, const FieldPlace* end, std::u16string_view key,
                    std::u16string_view name) {
  if (!StartsWithName(key, kProduct)) return nullptr;
  const std::u16string_view below = key.substr(kProduct.size());
  for (const FieldPlace* place = begin; place != end; ++place) {
    if (SameName(below, place->key) && SameName(name, place->value)) return place->field;
  }
  return nullptr;
}

const char* FieldOf(std::u16string_view key, std::u16string_view name) {
  return PlaceOf(std::begin(kFields), std::end(kFields), key, name);
}
const char* ListOf(std::u16string_view key, std::u16string_view name) {
  return PlaceOf(std::begin(kLists), std::end(kLists), key, name);
}

// The entry id ("001000") of a key of the scheduler's entries, else empty.
std::u16string SchedulerEntryOf(std::u16string_view key) {
  if (!StartsWithName(key, kScheduler)) return {};
  const std::u16string_view rest = key.substr(kScheduler.size());
  if (rest.empty() || rest.find(u'\\') != std::u16string_view::npos) return {};
  return std::u16string(rest);
}

bool IsProtected(std::u16string_view key, const RegistryValue& value) {
  if (SameName(key, kMachineKey)) return true;
  if (value.type != reg::kTypeBinary) return false;
  for (std::string_view magic : kProtectedMagics) {
    if (std::string_view(value.data).starts_with(magic)) return true;
  }
  return false;
}

std::string U8(std::u16string_view text) { return tvx::cp::Utf16ToUtf8(text); }

std::u16string Units(const std::string& data) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                          static_cast<unsigned char>(data[i + 1]) << 8));
  }
  return units;
}

std::uint64_t LittleEndian(const std::string& data) {
  std::uint64_t number = 0;
  for (std::size_t i = data.size(); i > 0; --i)
    number = number << 8 | static_cast<unsigned char>(data[i - 1]);
  return number;
}

std::string StringOf(const RegistryValue& value) {
  std::u16string units = Units(value.data);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return U8(units);
}

std::vector<std::string> ListItems(const RegistryValue& value) {
  std::vector<std::string> items;
  const std::u16string units = Units(value.data);
  std::size_t start = 0;
  while (start < units.size()) {
    const std::size_t end = units.find(u'\0', start);
    const std::size_t stop = end == std::u16string::npos ? units.size() : end;
    if (stop == start) break;  // the list's closing terminator
    items.push_back(U8(std::u16string_view(units).substr(start, stop - start)));
    start = stop + 1;
  }
  return items;
}

std::string HexBytes(const std::string& data) {
  std::string text;
  char byte[4];
  for (char c : data) {
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(c));
    if (!text.empty()) text.push_back(',');
    text += byte;
  }
  return text;
}

// A string as a person reads it: quoted, with backslash escapes for the
// quote, the backslash and control characters.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

bool IsString(std::uint32_t type) { return type == reg::kTypeSz || type == reg::kTypeExpandSz; }

std::string ValueText(std::u16string_view key, const RegistryValue* value) {
  if (value == nullptr) return "(none)";
  if (IsProtected(key, *value)) return "(protected)";
  char number[64];
  if (value->type == reg::kTypeDword && value->data.size() == 4) {
    const auto dword = static_cast<std::uint32_t>(LittleEndian(value->data));
    std::snprintf(number, sizeof number, "%u (0x%08x)", dword, dword);
    return number;
  }
  if (value->type == reg::kTypeQword && value->data.size() == 8) {
    const std::uint64_t qword = LittleEndian(value->data);
    std::snprintf(number, sizeof number, "%llu (0x%016llx)", static_cast<unsigned long long>(qword),
                  static_cast<unsigned long long>(qword));
    return number;
  }
  if (IsString(value->type)) return Quoted(StringOf(*value));
  if (value->type == reg::kTypeMultiSz) {
    std::string text = "[";
    for (const std::string& item : ListItems(*value)) text += (text.size() > 1 ? ", " : "") + Quoted(item);
    return text + "]";
  }
  return "hex(" + std::to_string(value->type) + "):" + HexBytes(value->data);
}

const char* TypeName(std::uint32_t type) {
  switch (type) {
    case reg::kTypeSz:
      return "sz";
    case reg::kTypeExpandSz:
      return "expand_sz";
    case reg::kTypeBinary:
      return "binary";
    case reg::kTypeDword:
      return "dword";
    case reg::kTypeMultiSz:
      return "multi_sz";
    case reg::kTypeQword:
      return "qword";
    default:
      return "other";
  }
}

std::string JsonString(const std::string& text) {
  // The same escapes as for a person, which are valid JSON as well.
  return Quoted(text);
}

std::string ValueJson(std::u16string_view key, const RegistryValue* value) {
  if (value == nullptr) return "null";
  if (IsProtected(key, *value)) return "{\"type\":\"protected\"}";
  std::string json = std::string("{\"type\":\"") + TypeName(value->type) + "\",\"value\":";
  if ((value->type == reg::kTypeDword && value->data.size() == 4) ||
      (value->type == reg::kTypeQword && value->data.size() == 8)) {
    json += std::to_string(LittleEndian(value->data));
  } else if (IsString(value->type)) {
    json += JsonString(StringOf(*value));
  } else if (value->type == reg::kTypeMultiSz) {
    json += "[";
    bool first = true;
    for (const std::string& item : ListItems(*value)) {
      json += (first ? "" : ",") + JsonString(item);
      first = false;
    }
    json += "]";
  } else {
    json += JsonString(HexBytes(value->data));
  }
  return json + "}";
}

struct ValueChange {
  std::u16string key;
  std::u16string name;
  const RegistryValue* before = nullptr;
  const RegistryValue* after = nullptr;
};

struct Changes {
  std::vector<ValueChange> values;
  std::vector<std::u16string> keys_created;
  std::vector<std::u16string> keys_deleted;
  std::size_t count() const { return values.size() + keys_created.size() + keys_deleted.size(); }
};

bool SameValue(const RegistryValue& a, const RegistryValue& b) {
  return a.type == b.type && a.data == b.data;
}

Changes Compare(const RegistrySnapshot& before, const RegistrySnapshot& after) {
  static const std::map<std::u16string, RegistryValue> kNoValues;
  Changes changes;
  std::set<std::u16string> keys;
  for (const auto& [key, values] : before) keys.insert(key);
  for (const auto& [key, values] : after) keys.insert(key);
  for (const std::u16string& key : keys) {
    const auto old_key = before.find(key);
    const auto new_key = after.find(key);
    if (old_key == before.end()) changes.keys_created.push_back(key);
    if (new_key == after.end()) changes.keys_deleted.push_back(key);
    const auto& old_values = old_key != before.end() ? old_key->second : kNoValues;
    const auto& new_values = new_key != after.end() ? new_key->second : kNoValues;
    std::set<std::u16string> names;
    for (const auto& [name, value] : old_values) names.insert(name);
    for (const auto& [name, value] : new_values) names.insert(name);
    for (const std::u16string& name : names) {
      const auto old_value = old_values.find(name);
      const auto new_value = new_values.find(name);
      ValueChange change{key, name, old_value != old_values.end() ? &old_value->second : nullptr,
                         new_value != new_values.end() ? &new_value->second : nullptr};
      if (change.before != nullptr && change.after != nullptr && SameValue(*change.before, *change.after))
        continue;
      changes.values.push_back(change);
    }
  }
  return changes;
}

// One value change as a person reads it.
std::string ChangeText(const ValueChange& change) {
  const bool protected_value = (change.before != nullptr && IsProtected(change.key, *change.before)) ||
                               (change.after != nullptr && IsProtected(change.key, *change.after));
  if (protected_value) return "(protected value changed)";
  return ValueText(change.key, change.before) + " -> " + ValueText(change.key, change.after);
}

std::string KeyLeaf(std::u16string_view key) {
  const std::size_t slash = key.rfind(u'\\');
  return U8(slash == std::u16string_view::npos ? key : key.substr(slash + 1));
}

// The keys a dry run watches, below HKEY_LOCAL_MACHINE: the client's keys,
// where the module and the settings library keep everything they write, and
// the keys of this module's own machine. The rest of a Windows machine's
// registry is far too large to read twice for every dry run. Tests compare
// what a dry run lists with what the real call changes anywhere.
constexpr std::u16string_view kWatched[][2] = {{u"SOFTWARE", u"VELLMAR"}, {u"SOFTWARE", u"TREVAUX"}};

// Whether the subkey child of the key reached through names lies on the way
// to a watched key or inside one.
bool Watched(const std::vector<std::u16string>& names, std::u16string_view child) {
  for (const auto& watched : kWatched) {
    const std::size_t length = std::size(watched);
    bool on_the_way = true;
    for (std::size_t i = 0; i < names.size() && i < length && on_the_way; ++i) {
      on_the_way = SameName(names[i], watched[i]);
    }
    if (!on_the_way) continue;
    if (names.size() >= length || SameName(child, watched[names.size()])) return true;
  }
  return false;
}

long ReadKey(reg::Key key, const std::u16string& path, std::vector<std::u16string>* names,
             RegistrySnapshot* snapshot) {
  auto& values = (*snapshot)[path];
  std::vector<char16_t> name(reg::kMaxValueNameChars + 1);
  for (std::uint32_t index = 0;; ++index) {
    std::uint32_t chars = static_cast<std::uint32_t>(name.size());
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    long result = reg::EnumValue(key, index, name.data(), &chars, &type, nullptr, &size);
    if (result == reg::kNoMoreItems) break;
    if (result != reg::kOk) return result;
    RegistryValue value;
    value.name.assign(name.data(), chars);
    value.data.resize(size);
    result = reg::QueryValue(key, value.name.c_str(), &value.type, value.data.data(), &size);
    if (result != reg::kOk) return result;
    value.data.resize(size);
    values.emplace(value.name, std::move(value));
  }
  std::vector<std::u16string> subkeys;
  std::vector<char16_t> subkey(reg::kMaxKeyNameChars + 1);
  for (std::uint32_t index = 0;; ++index) {
    std::uint32_t chars = static_cast<std::uint32_t>(subkey.size());
    const long result = reg::EnumKey(key, index, subkey.data(), &chars);
    if (result == reg::kNoMoreItems) break;
    if (result != reg::kOk) return result;
    if (Watched(*names, std::u16string_view(subkey.data(), chars)))
      subkeys.emplace_back(subkey.data(), chars);
  }
  for (const std::u16string& child_name : subkeys) {
    reg::ScopedKey child;
    long result = reg::OpenKey(key, child_name.c_str(), reg::kKeyRead, &child);
    if (result != reg::kOk) return result;
    names->push_back(child_name);
    result = ReadKey(child.get(), path + u"\\" + child_name, names, snapshot);
    names->pop_back();
    child.reset();
    if (result != reg::kOk) return result;
  }
  return reg::kOk;
}

}  // namespace

bool TakeSnapshot(RegistrySnapshot* snapshot, std::string* error) {
  snapshot->clear();
  std::vector<std::u16string> names;
  const long result = ReadKey(reg::LocalMachine(), std::u16string(kRoot), &names, snapshot);
  if (result != reg::kOk) {
    *error = "cannot read the registry (error " + std::to_string(result) + ")";
    return false;
  }
  return true;
}

bool RunDryRun(const std::function<std::int32_t()>& call, DryRunReport* report, std::string* error) {
  reg::CallScope unit_of_work;
  const long abandoned = unit_of_work.Abandon();
  if (abandoned != reg::kOk) {
    *error =
        "the machine's registry cannot hold the call's writes back (error " + std::to_string(abandoned) + ")";
    return false;
  }
  if (!TakeSnapshot(&report->before, error)) return false;
  report->result = call();
  return TakeSnapshot(&report->after, error);
  // Leaving the scope undoes everything the call wrote.
}

std::string FormatDryRunText(const DryRunReport& report) {
  const Changes changes = Compare(report.before, report.after);
  std::string text = "Dry run of " + report.command + " " + report.file + " (result " +
                     std::to_string(report.result) + "); nothing was changed.\n";
  if (changes.count() == 0) {
    text += "The call would change nothing.\n";
  } else {
    text += "The call would make " + std::to_string(changes.count()) + " change" +
            (changes.count() == 1 ? "" : "s") + ":\n";
  }

  std::string fields, lists, values;
  std::map<std::u16string, std::string> entries;  // scheduler entry id: its lines
  for (const ValueChange& change : changes.values) {
    const std::u16string entry = SchedulerEntryOf(change.key);
    if (!entry.empty()) {
      entries[entry] += "    " + U8(change.name) + ": " + ChangeText(change) + "\n";
    } else if (const char* field = FieldOf(change.key, change.name)) {
      fields += "  " + std::string(field) + ": " + ChangeText(change) + "  [" + KeyLeaf(change.key) + " " +
                Quoted(U8(change.name)) + "]\n";
    } else if (const char* list = ListOf(change.key, change.name)) {
      lists += "  " + std::string(list) + ": " + ChangeText(change) + "\n";
    } else {
      values += "  " + U8(change.key) + " " + Quoted(U8(change.name)) + ": " + ChangeText(change) + "\n";
    }
  }
  std::set<std::u16string> created_entries, deleted_entries;
  std::string keys;
  for (const std::u16string& key : changes.keys_created) {
    const std::u16string entry = SchedulerEntryOf(key);
    if (!entry.empty()) {
      created_entries.insert(entry);
      entries[entry];
    } else {
      keys += "  created " + U8(key) + "\n";
    }
  }
  for (const std::u16string& key : changes.keys_deleted) {
    const std::u16string entry = SchedulerEntryOf(key);
    if (!entry.empty()) {
      deleted_entries.insert(entry);
      entries[entry];
    } else {
      keys += "  deleted " + U8(key) + "\n";
    }
  }

  if (!fields.empty()) text += "\nSettings records:\n" + fields;
  if (!lists.empty()) text += "\nScan lists replaced:\n" + lists;
  if (!entries.empty()) {
    text += "\nScheduler entries:\n";
    for (const auto& [entry, lines] : entries) {
      if (deleted_entries.count(entry) != 0) {
        text += "  deleted " + U8(entry) + "\n";
        continue;
      }
      text += std::string("  ") + (created_entries.count(entry) != 0 ? "added " : "changed ") + U8(entry) +
              "\n" + lines;
    }
  }
  if (!values.empty()) text += "\nOther registry values:\n" + values;
  if (!keys.empty()) text += "\nRegistry keys:\n" + keys;
  if (!report.log.empty()) {
    text += "\nModule log of the call:\n";
    for (const std::string& record : report.log) {
      std::string line = record;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      text += "  " + line + "\n";
    }
  }
  return text;
}

std::string FormatDryRunJson(const DryRunReport& report) {
  const Changes changes = Compare(report.before, report.after);
  std::string json = "{\"command\":" + JsonString(report.command) + ",\"file\":" + JsonString(report.file) +
                     ",\"result\":" + std::to_string(report.result) + ",\"values\":[";
  bool first = true;
  for (const ValueChange& change : changes.values) {
    const std::u16string entry = SchedulerEntryOf(change.key);
    const char* field = FieldOf(change.key, change.name);
    const char* list = ListOf(change.key, change.name);
    json += first ? "" : ",";
    first = false;
    json += "{\"key\":" + JsonString(U8(change.key)) + ",\"name\":" + JsonString(U8(change.name)) +
            ",\"field\":" + (field != nullptr ? JsonString(field) : "null") +
            ",\"list\":" + (list != nullptr ? JsonString(list) : "null") +
            ",\"scheduler_entry\":" + (entry.empty() ? "null" : JsonString(U8(entry))) +
            ",\"old\":" + ValueJson(change.key, change.before) +
            ",\"new\":" + ValueJson(change.key, change.after) + "}";
  }
  const auto key_list = [](const std::vector<std::u16string>& keys) {
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) list += (i == 0 ? "" : ",") + JsonString(U8(keys[i]));
    return list + "]";
  };
  json += "],\"keys_created\":" + key_list(changes.keys_created) +
          ",\"keys_deleted\":" + key_list(changes.keys_deleted) + ",\"log\":[";
  for (std::size_t i = 0; i < report.log.size(); ++i) {
    std::string line = report.log[i];
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    json += (i == 0 ? "" : ",") + JsonString(line);
  }
  return json + "]}\n";
}

}  // namespace avconfig
