#include "dry_run.h"

#include <kxsettings_layout.h>
#include <tvx/codepage.h>
#include <tvx/registry.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "ascii_case.h"
#include "report_text.h"

namespace avconfig {
namespace {

namespace reg = tvx::reg;

// Paths in a snapshot start with this text and BelowMachine takes it off again, so both must use
// the same spelling of the root.
constexpr std::u16string_view kRoot = u"HKEY_LOCAL_MACHINE";
// The marks of a value protected at rest, of either build.
constexpr const std::array<std::uint8_t, 8>* kProtectedMagics[] = {&kx::kSealedMagic, &kx::kDpapiMagic};

// The settings library's values that are no DWORD field of a record.
struct OtherField {
  // The path below HKEY_LOCAL_MACHINE, without the root, as FieldOf compares it.
  const char16_t* key;
  const char16_t* value;
  const char* field;
};
// Without a row here such a value would still be listed, but by its bare registry path.
constexpr OtherField kOtherFields[] = {
    {kx::kRegmonKey, kx::kRegmonPopupValue, "regmon pop-up flag"},
    {kx::kUpdateKey, kx::kUpdateServerValue, kx::kUpdateServerField},
};

// The scanners of the scan lists, by the library's scanner argument.
constexpr const char* kScannerNames[] = {"on-demand", "real-time"};
// One index serves both arrays, so the order has to agree too, which this test of the lengths
// cannot see.
static_assert(std::size(kScannerNames) == std::size(kx::kScannerKeys));

// Registry names compare without regard to case; these are all ASCII.
using tvx::EqualsIgnoringAsciiCase;
using tvx::StartsWithIgnoringAsciiCase;

// The path of key below HKEY_LOCAL_MACHINE; nullopt for the root itself
// and for keys of other roots.
std::optional<std::u16string_view> BelowMachine(std::u16string_view key) {
  if (key.size() <= kRoot.size() || !StartsWithIgnoringAsciiCase(key, kRoot) || key[kRoot.size()] != u'\\')
    return {};
  return key.substr(kRoot.size() + 1);
}

// The record field ("av_info.on_virus_found") that the value name of key
// holds, else empty.
std::string FieldOf(std::u16string_view key, std::u16string_view name) {
  const std::optional<std::u16string_view> below = BelowMachine(key);
  if (!below) return {};
  for (const kx::RecordPlace* record : kx::kRecords) {
    if (!EqualsIgnoringAsciiCase(*below, record->key)) continue;
    for (const kx::Field& field : record->fields) {
      if (EqualsIgnoringAsciiCase(name, field.value_name))
        return std::string(record->name) + "." + field.member;
    }
  }
  for (const OtherField& field : kOtherFields) {
    if (EqualsIgnoringAsciiCase(*below, field.key) && EqualsIgnoringAsciiCase(name, field.value))
      return field.field;
  }
  return {};
}

std::string U8(std::u16string_view text) { return tvx::cp::Utf16ToUtf8(text); }

// The scan list that the value name of key holds, else empty.
std::string ListOf(std::u16string_view key, std::u16string_view name) {
  const std::optional<std::u16string_view> below = BelowMachine(key);
  if (!below) return {};
  for (std::size_t scanner = 0; scanner < std::size(kx::kScannerKeys); ++scanner) {
    if (!EqualsIgnoringAsciiCase(*below, kx::kScannerKeys[scanner])) continue;
    const std::string of =
        std::string(" of the ") + kScannerNames[scanner] + " scanner (" + std::to_string(scanner) + ")";
    if (EqualsIgnoringAsciiCase(name, kx::kIncludeNoExtensionValue)) {
      return "flag of " + U8(kx::kScanListValues[kx::kScannedExtensionsKind]) + of;
    }
    for (const char16_t* list : kx::kScanListValues) {
      if (EqualsIgnoringAsciiCase(name, list)) return U8(list) + of;
    }
  }
  return {};
}

// The entry id ("001000") of a key of the scheduler's entries, else empty.
std::u16string SchedulerEntryOf(std::u16string_view key) {
  const std::optional<std::u16string_view> below = BelowMachine(key);
  const std::u16string_view scheduler = kx::kSchedulerKey;
  if (!below || below->size() <= scheduler.size() + 1 || !StartsWithIgnoringAsciiCase(*below, scheduler) ||
      (*below)[scheduler.size()] != u'\\') {
    return {};
  }
  const std::u16string_view rest = below->substr(scheduler.size() + 1);
  if (rest.find(u'\\') != std::u16string_view::npos) return {};
  return std::u16string(rest);
}

bool IsProtected(std::u16string_view key, const RegistryValue& value) {
  const std::optional<std::u16string_view> below = BelowMachine(key);
  if (below && EqualsIgnoringAsciiCase(*below, kx::kMachineKeyKey)) return true;
  if (value.type != reg::kTypeBinary) return false;
  for (const std::array<std::uint8_t, 8>* magic : kProtectedMagics) {
    if (value.data.size() >= magic->size() &&
        std::memcmp(value.data.data(), magic->data(), magic->size()) == 0) {
      return true;
    }
  }
  return false;
}

// Joins byte pairs with the low byte first: 41 00 becomes the unit 0x0041. An odd last byte is
// dropped. The casts to unsigned char keep a byte above 0x7F from being sign-extended into the
// other half.
std::u16string Units(const std::string& data) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                          static_cast<unsigned char>(data[i + 1]) << 8));
  }
  return units;
}

// Goes from the last byte to the first, moving the number up by eight bits each time: 01 02 00 00
// gives 0x0201, which is 513. More than eight bytes would push the first ones out at the top, so
// callers test for 4 or 8 before they use it.
std::uint64_t LittleEndian(const std::string& data) {
  std::uint64_t number = 0;
  for (std::size_t i = data.size(); i > 0; --i)
    number = number << 8 | static_cast<unsigned char>(data[i - 1]);
  return number;
}

// Registry strings may be stored with one terminator, several or none; all at the end are removed,
// so the quoted text does not show them.
std::string StringOf(const RegistryValue& value) {
  std::u16string units = Units(value.data);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return U8(units);
}

// The units of "a", 0, "b", 0, 0 give "a" and "b", and the empty item after them ends the list.
// Data without a closing terminator still yields its last item, because the end of the data then
// serves as its stop.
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

// Bytes 0x0A and 0xFF give "0a,ff". The buffer holds two digits and the terminator, and the cast
// to unsigned char keeps the number within two digits.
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

bool IsString(std::uint32_t type) { return type == reg::kTypeSz || type == reg::kTypeExpandSz; }

// The order of the tests matters: null comes first because IsProtected needs a value, and
// protection comes before anything that prints contents.
std::string ValueText(std::u16string_view key, const RegistryValue* value) {
  if (value == nullptr) return "(none)";
  if (IsProtected(key, *value)) return "(protected)";
  char number[64];
  // A DWORD that does not have four bytes is not read as a number but falls through to the bytes
  // at the end. The number 16 reads "16 (0x00000010)".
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
  if (IsString(value->type)) return QuotedText(StringOf(*value));
  if (value->type == reg::kTypeMultiSz) {
    std::string text = "[";
    for (const std::string& item : ListItems(*value))
      text += (text.size() > 1 ? ", " : "") + QuotedText(item);
    return text + "]";
  }
  // Covers binary data, types without a form of their own and numbers of the wrong size: type 3
  // with the bytes 01 ff gives "hex(3):01,ff".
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

// Follows the same order of tests as ValueText. A number of the wrong size keeps its type name but
// has its bytes as a string, so a reader cannot take "dword" to mean that a JSON number follows.
std::string ValueJson(std::u16string_view key, const RegistryValue* value) {
  if (value == nullptr) return "null";
  if (IsProtected(key, *value)) return "{\"type\":\"protected\"}";
  std::string json = std::string("{\"type\":\"") + TypeName(value->type) + "\",\"value\":";
  if ((value->type == reg::kTypeDword && value->data.size() == 4) ||
      (value->type == reg::kTypeQword && value->data.size() == 8)) {
    json += std::to_string(LittleEndian(value->data));
  } else if (IsString(value->type)) {
    json += QuotedText(StringOf(*value));
  } else if (value->type == reg::kTypeMultiSz) {
    json += "[";
    bool first = true;
    for (const std::string& item : ListItems(*value)) {
      json += (first ? "" : ",") + QuotedText(item);
      first = false;
    }
    json += "]";
  } else {
    json += QuotedText(HexBytes(value->data));
  }
  return json + "}";
}

struct ValueChange {
  std::u16string key;
  std::u16string name;
  // Null before means that the call created the value, null after that it deleted it. Both point
  // into the compared snapshots, which must outlive the change.
  const RegistryValue* before = nullptr;
  const RegistryValue* after = nullptr;
};

struct Changes {
  std::vector<ValueChange> values;
  std::vector<std::u16string> keys_created;
  std::vector<std::u16string> keys_deleted;
  // A new key counts beside its values: one created with two values makes three changes.
  std::size_t count() const { return values.size() + keys_created.size() + keys_deleted.size(); }
};

// The type counts too, so the same bytes stored under another type are a change.
bool SameValue(const RegistryValue& a, const RegistryValue& b) {
  return a.type == b.type && a.data == b.data;
}

// Walks the union of the keys of both sides and, within each key, the union of the value names.
// The sets are sorted, so the same two snapshots give the changes in the same order.
Changes Compare(const RegistrySnapshot& before, const RegistrySnapshot& after) {
  // Takes the place of a key that one side lacks, so the values of a created or deleted key come
  // out as created or deleted in the same loop.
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
    // These have to be references to the maps themselves: the changes keep pointers to the values
    // found through them.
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
  // One protected side hides both. Otherwise a value that goes from plain to protected would have
  // its old contents printed beside the mark.
  const bool protected_value = (change.before != nullptr && IsProtected(change.key, *change.before)) ||
                               (change.after != nullptr && IsProtected(change.key, *change.after));
  if (protected_value) return "(protected value changed)";
  return ValueText(change.key, change.before) + " -> " + ValueText(change.key, change.after);
}

std::string KeyLeaf(std::u16string_view key) {
  const std::size_t slash = key.rfind(u'\\');
  return U8(slash == std::u16string_view::npos ? key : key.substr(slash + 1));
}

std::u16string KeyText(const reg::Change& change) {
  std::u16string key = change.current_user ? u"HKEY_CURRENT_USER" : std::u16string(kRoot);
  if (!change.path.empty()) key += u"\\" + change.path;
  return key;
}

RegistryValue ValueOf(std::u16string_view name, std::uint32_t type, const std::vector<unsigned char>& data) {
  RegistryValue value;
  value.name.assign(name);
  value.type = type;
  value.data.assign(data.begin(), data.end());
  return value;
}

// Everything below a key the call deletes, as the machine holds it: the
// keys and values the deletion takes with it. Walked with a list of its own.
long ReadDeletedTree(const reg::Change& change, RegistrySnapshot* snapshot) {
  const reg::Key root = change.current_user ? reg::CurrentUser() : reg::LocalMachine();
  std::vector<std::u16string> pending{change.path};
  while (!pending.empty()) {
    const std::u16string path = std::move(pending.back());
    pending.pop_back();
    reg::ScopedKey key;
    long result = reg::OpenKey(root, path.c_str(), reg::kKeyRead, &key);
    if (result == reg::kFileNotFound) continue;  // gone meanwhile
    if (result != reg::kOk) return result;
    reg::Change at = change;
    at.path = path;
    auto& values = (*snapshot)[KeyText(at)];
    reg::ValueIterator listed(key.get());
    while (listed.Next()) {
      RegistryValue value = ValueOf(listed.Name(), listed.Type(), listed.Data());
      values.emplace(value.name, std::move(value));
    }
    if (listed.Status() != reg::kOk) return listed.Status();
    reg::SubkeyIterator children(key.get());
    while (children.Next()) pending.push_back(path + u"\\" + std::u16string(children.Name()));
    if (children.Status() != reg::kOk) return children.Status();
  }
  return reg::kOk;
}

// The machine as the change set finds it and as it leaves it, for the keys
// and values the change set touches.
void DescribeChanges(const std::vector<reg::Change>& changes, RegistrySnapshot* before,
                     RegistrySnapshot* after) {
  std::set<std::u16string> created;
  for (const reg::Change& change : changes) {
    if (change.kind == reg::Change::kCreateKey) created.insert(KeyText(change));
  }
  for (const reg::Change& change : changes) {
    const std::u16string key = KeyText(change);
    switch (change.kind) {
      case reg::Change::kCreateKey:
        (*after)[key];
        break;
      case reg::Change::kDeleteKey:
        (*before)[key];
        break;
      case reg::Change::kSetValue:
      case reg::Change::kDeleteValue: {
        auto& old_values = created.count(key) != 0 ? (*after)[key] : (*before)[key];
        auto& new_values = (*after)[key];
        if (change.had_value && created.count(key) == 0) {
          old_values[change.name] = ValueOf(change.name, change.old_type, change.old_data);
        }
        if (change.kind == reg::Change::kSetValue) {
          new_values[change.name] = ValueOf(change.name, change.type, change.data);
        }
        break;
      }
    }
  }
}

}  // namespace

bool RunDryRun(const std::function<std::int32_t()>& call, DryRunReport* report, std::string* error) {
  std::vector<reg::Change> changes;
  {
    reg::CallScope unit_of_work;
    const long abandoned = unit_of_work.Abandon();
    if (abandoned != reg::kOk) {
      *error = "the machine's registry cannot hold the call's writes back: " + reg::StatusText(abandoned);
      return false;
    }
    report->result = call();
    // The change set the real call would apply at its end.
    const long compared = unit_of_work.Changes(&changes);
    if (compared != reg::kOk) {
      *error = "cannot compare the call's changes with the registry: " + reg::StatusText(compared);
      return false;
    }
    // Leaving the scope undoes everything the call wrote.
  }
  DescribeChanges(changes, &report->before, &report->after);
  for (const reg::Change& change : changes) {
    if (change.kind != reg::Change::kDeleteKey) continue;
    const long result = ReadDeletedTree(change, &report->before);
    if (result != reg::kOk) {
      *error = "cannot read the registry: " + reg::StatusText(result);
      return false;
    }
  }
  return true;
}

// Sorts the changes into sections and prints only those that have something in them. The snapshots
// in the report are compared here, so they must still be the ones RunDryRun took.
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
    // The first match decides: a value in a scheduler entry goes there, then record fields, then
    // scan lists, and the rest is listed by full path. Each change thus lands in one section.
    const std::u16string entry = SchedulerEntryOf(change.key);
    if (!entry.empty()) {
      entries[entry] += "    " + U8(change.name) + ": " + ChangeText(change) + "\n";
    } else if (const std::string field = FieldOf(change.key, change.name); !field.empty()) {
      fields += "  " + field + ": " + ChangeText(change) + "  [" + KeyLeaf(change.key) + " " +
                QuotedText(U8(change.name)) + "]\n";
    } else if (const std::string list = ListOf(change.key, change.name); !list.empty()) {
      lists += "  " + list + ": " + ChangeText(change) + "\n";
    } else {
      values += "  " + U8(change.key) + " " + QuotedText(U8(change.name)) + ": " + ChangeText(change) + "\n";
    }
  }
  std::set<std::u16string> created_entries, deleted_entries;
  std::string keys;
  for (const std::u16string& key : changes.keys_created) {
    const std::u16string entry = SchedulerEntryOf(key);
    if (!entry.empty()) {
      created_entries.insert(entry);
      // The bare subscript is needed: it makes an empty entry, so a key created without values is
      // still listed.
      entries[entry];
    } else {
      keys += "  created " + U8(key) + "\n";
    }
  }
  for (const std::u16string& key : changes.keys_deleted) {
    const std::u16string entry = SchedulerEntryOf(key);
    if (!entry.empty()) {
      deleted_entries.insert(entry);
      // As above, so that the deletion of an entry that had no values is shown.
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
      // The values that went with a deleted entry are not listed one by one, though the total
      // above counts them: an entry with three values makes four changes and one line.
      if (deleted_entries.count(entry) != 0) {
        text += "  deleted " + U8(entry) + "\n";
        continue;
      }
      // An entry whose key is in both snapshots is only here because a value in it differs, hence
      // "changed".
      text += std::string("  ") + (created_entries.count(entry) != 0 ? "added " : "changed ") + U8(entry) +
              "\n" + lines;
    }
  }
  if (!values.empty()) text += "\nOther registry values:\n" + values;
  if (!keys.empty()) text += "\nRegistry keys:\n" + keys;
  if (!report.log.empty()) {
    text += "\nModule log of the call:\n";
    // The record's own line end is taken off first, so that no blank lines appear between the
    // records.
    for (const std::string& record : report.log) text += "  " + std::string(WithoutLineEnd(record)) + "\n";
  }
  return text;
}

// Gives one flat list of value changes instead of the sections of the text form, followed by the
// created and deleted keys and the log.
std::string FormatDryRunJson(const DryRunReport& report) {
  const Changes changes = Compare(report.before, report.after);
  std::string json = "{\"command\":" + QuotedText(report.command) + ",\"file\":" + QuotedText(report.file) +
                     ",\"result\":" + std::to_string(report.result) + ",\"values\":[";
  bool first = true;
  for (const ValueChange& change : changes.values) {
    // All three names are looked up for each value, with no first match as in the text form; those
    // that do not apply become null, so each object has the same members.
    const std::u16string entry = SchedulerEntryOf(change.key);
    const std::string field = FieldOf(change.key, change.name);
    const std::string list = ListOf(change.key, change.name);
    json += first ? "" : ",";
    first = false;
    json += "{\"key\":" + QuotedText(U8(change.key)) + ",\"name\":" + QuotedText(U8(change.name)) +
            ",\"field\":" + (field.empty() ? "null" : QuotedText(field)) +
            ",\"list\":" + (list.empty() ? "null" : QuotedText(list)) +
            ",\"scheduler_entry\":" + (entry.empty() ? "null" : QuotedText(U8(entry))) +
            ",\"old\":" + ValueJson(change.key, change.before) +
            ",\"new\":" + ValueJson(change.key, change.after) + "}";
  }
  // Shared by the created and the deleted keys; with no keys it gives "[]", so both members are
  // always arrays.
  const auto key_list = [](const std::vector<std::u16string>& keys) {
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) list += (i == 0 ? "" : ",") + QuotedText(U8(keys[i]));
    return list + "]";
  };
  json += "],\"keys_created\":" + key_list(changes.keys_created) +
          ",\"keys_deleted\":" + key_list(changes.keys_deleted) + ",\"log\":[";
  for (std::size_t i = 0; i < report.log.size(); ++i) {
    json += (i == 0 ? "" : ",") + QuotedText(WithoutLineEnd(report.log[i]));
  }
  return json + "]}\n";
}

}  // namespace avconfig
