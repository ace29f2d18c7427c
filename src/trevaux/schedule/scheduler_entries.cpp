#include "schedule/scheduler_entries.h"

#include <tvx/readings.h>
#include <tvx/string_resources.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <vector>

#include "document/text.h"
#include "products/enumeration.h"
#include "schedule/scheduler_fields.h"
#include "storage/keys.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

constexpr char16_t kModuleFileName[] = u"trevaux.dll";
constexpr int kDescriptionCapacity = 256;  // 255 characters and the terminator
constexpr std::size_t kOptionsScanChars = 260;
constexpr std::size_t kIdentityChars = 260;

// Subkey names of the scheduler are read into a buffer of this many
// characters, terminator included.
constexpr std::uint32_t kSubkeyNameCapacity = 16;
constexpr std::uint32_t kMaxCountedEntries = 64;
constexpr std::uint32_t kFirstDefaultEntryNumber = 1000;
// Removable media and priority 0, like a directory scan.
constexpr ScanOptions kDefaultFullScanOptions = 18;

constexpr std::int32_t kErrorMoreData = 234;

std::u16string Widen(const char* ascii) {
  std::u16string text;
  for (; *ascii != '\0'; ++ascii) text.push_back(static_cast<char16_t>(static_cast<unsigned char>(*ascii)));
  return text;
}

// The number as printf's "%08d" writes it: a minus sign when it is negative,
// then its digits after as many zeros as make eight characters in all.
void AppendIdentityNumber(std::int32_t number, std::u16string* text) {
  const std::int64_t wide = number;
  char digits[16];
  const char* end =
      std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(wide < 0 ? -wide : wide)).ptr;
  const std::size_t count = static_cast<std::size_t>(end - digits) + (wide < 0 ? 1 : 0);
  if (wide < 0) text->push_back(u'-');
  if (count < 8) text->append(8 - count, u'0');
  for (const char* digit = digits; digit != end; ++digit) text->push_back(static_cast<char16_t>(*digit));
}

std::u16string FormatUnsigned(std::uint32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%u", value);
  return Widen(digits);
}

std::u16string LoadDescription(std::uint32_t resource_id) {
  std::array<char16_t, kDescriptionCapacity> buffer{};
  const int length =
      tvx::res::LoadModuleString(kModuleFileName, resource_id, buffer.data(), kDescriptionCapacity);
  if (length <= 0) return {};
  return std::u16string(buffer.data(), static_cast<std::size_t>(std::min(length, kDescriptionCapacity - 1)));
}

std::u16string QuoteDirectory(std::u16string_view directory) {
  std::u16string path(directory);
  if (path.find(u' ') == std::u16string::npos) return path;
  if (path.front() != u'"') path.insert(path.begin(), u'"');
  if (path.back() != u'"') path.push_back(u'"');
  return path;
}

std::vector<std::u16string_view> SplitAtSpaces(std::u16string_view text) {
  std::vector<std::u16string_view> tokens;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(u' ', start), text.size());
    if (end > start) tokens.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

ScanOptions ReadOptions(std::u16string_view param) {
  const std::vector<std::u16string_view> tokens = SplitAtSpaces(param.substr(0, kOptionsScanChars));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!EqualsIgnoringAsciiCase(tokens[i], u"-o")) continue;
    if (i + 1 == tokens.size()) return 0;
    return static_cast<ScanOptions>(tvx::rd::Wcstol(tokens[i + 1]));
  }
  return 0;
}

std::u16string ReadDirectory(std::u16string_view param) {
  std::u16string path(param);
  const std::size_t switch_at = path.find(u" -d ");
  if (switch_at != std::u16string::npos) {
    path.erase(0, switch_at + 4);
  } else {
    path.erase(0, std::min<std::size_t>(3, path.size()));
  }
  if (!path.empty() && path.front() == u'"') path.erase(0, 1);
  if (!path.empty() && path.back() == u'"') path.pop_back();
  return path;
}

// The part of a parameter text that holds switches: everything before the
// directory switch (the first " -d ", or "-d " at the start), so that a path
// such as C:\my-files is never read as a switch; the whole text when it has
// no directory switch.
std::u16string_view SwitchesBeforeDirectory(std::u16string_view param) {
  if (param.starts_with(u"-d ")) return {};
  return param.substr(0, param.find(u" -d "));
}

// The largest nonzero number among the scheduler's subkey names (compared
// unsigned) and how many such names there are. A name too long for the
// buffer cannot be read; it is passed over and the walk goes on.
struct EntryNumbers {
  std::uint32_t count = 0;
  std::uint32_t largest = 0;
};

EntryNumbers ReadEntryNumbers(kx_hkey scheduler) {
  EntryNumbers numbers;
  for (std::uint32_t index = 0;; ++index) {
    std::array<kx_char, kSubkeyNameCapacity> name{};
    const std::int32_t status = reg_getsubkeynamebyindexW(scheduler, index, name.data(), kSubkeyNameCapacity);
    if (status == kErrorMoreData) continue;
    if (status != 0) break;  // 259 past the last name, or the walk cannot go on
    name.back() = 0;
    const auto number = static_cast<std::uint32_t>(tvx::rd::Wcstol(U16(name.data())));
    if (number == 0) continue;
    ++numbers.count;
    if (number > numbers.largest) numbers.largest = number;
  }
  return numbers;
}

std::u16string EntryKeyName(std::uint32_t number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%06d", static_cast<int>(static_cast<std::int32_t>(number)));
  return Widen(digits);
}

bool SubkeyExists(kx_hkey parent, const std::u16string& name) {
  return static_cast<bool>(SettingsKey::Open(parent, name));
}

// The default weekly full scan: on day 2 at 18:30.
struct DefaultFullScan {
  std::uint32_t enabled = 1;
  std::uint32_t apptype = kScanTaskAppType;
  std::uint32_t type = kRecurringEntry;
  std::uint32_t recursive_type = kWeekly;
  std::uint32_t start_hour = 18;
  std::uint32_t start_min = 30;
  std::uint32_t day_of_week = 2;
  std::u16string param = u"-f -x -z -o " + FormatUnsigned(kDefaultFullScanOptions);
};

void WriteDefaultFullScanValues(kx_hkey entry, const DefaultFullScan& scan) {
  reg_setDWORDW(entry, Kx(u"enabled"), scan.enabled);
  reg_setDWORDW(entry, Kx(u"apptype"), scan.apptype);
  reg_setDWORDW(entry, Kx(u"type"), scan.type);
  reg_setDWORDW(entry, Kx(u"recursive_type"), scan.recursive_type);
  reg_setDWORDW(entry, Kx(u"start_hour"), scan.start_hour);
  reg_setDWORDW(entry, Kx(u"start_min"), scan.start_min);
  reg_setDWORDW(entry, Kx(u"day_of_week"), scan.day_of_week);
  reg_setstringW(entry, Kx(u"cmd"), Kx(kScanTaskProgram));
  reg_setstringW(entry, Kx(u"description"), Kx(u"Full Scan"));
  reg_setstringW(entry, Kx(u"param"), Kx(scan.param));
}

}  // namespace

std::uint32_t ScanPriority(ScanOptions options) {
  switch (options & kScanPriorityMask) {
    case kScanPriority2:
      return 2;
    case kScanPriority1:
      return 1;
    default:
      return 0;
  }
}

ScanParameter BuildScanParameter(ScanKind kind, ScanOptions options, std::u16string_view directory) {
  ScanParameter result;
  std::uint32_t resource_id = 0;
  switch (kind) {
    case ScanKind::kFull:
      result.param = u"-f -x -z -o " + FormatUnsigned(options);
      resource_id = 4;
      break;
    case ScanKind::kQuick:
      result.param = u"-q -x";
      resource_id = 5;
      break;
    case ScanKind::kDirectory:
      result.param =
          u"-o " + FormatUnsigned(kDirectoryScanOptions) + u" -x -z -d " + QuoteDirectory(directory);
      resource_id = 6;
      break;
    case ScanKind::kNone:
      return result;
  }
  if (result.param.size() > kMaxScanParameterChars) result.param.resize(kMaxScanParameterChars);
  result.description = LoadDescription(resource_id);
  return result;
}

ParsedScanParameter ParseScanParameter(const char16_t* param) {
  ParsedScanParameter result;
  const std::u16string_view text = param == nullptr ? std::u16string_view() : std::u16string_view(param);
  result.options = ReadOptions(text);
  const std::u16string_view switches = SwitchesBeforeDirectory(text);
  if (switches.find(u"-q") != std::u16string_view::npos) {
    result.kind = ScanKind::kQuick;
  } else if (switches.find(u"-f") != std::u16string_view::npos) {
    result.kind = ScanKind::kFull;
  } else if (text.find(u"-d") != std::u16string_view::npos) {
    result.kind = ScanKind::kDirectory;
    result.directory = ReadDirectory(text);
  }
  return result;
}

std::uint32_t ComputeEntryIdentity(std::uint32_t type, std::uint32_t apptype, std::uint32_t enabled,
                                   std::uint32_t recursive_type, std::uint32_t day_of_week,
                                   std::uint32_t day_of_month, std::uint32_t start_hour,
                                   std::uint32_t start_min, std::u16string_view param) {
  // Every number as a signed decimal of at least eight characters.
  std::u16string text;
  text.reserve(kIdentityChars);
  for (const std::uint32_t number :
       {type, apptype, 0u, enabled, recursive_type, day_of_week, day_of_month, start_hour, start_min}) {
    AppendIdentityNumber(static_cast<std::int32_t>(number), &text);
  }
  text += param;
  text.resize(kIdentityChars, u'\0');
  std::array<unsigned char, 2 * kIdentityChars> bytes{};
  for (std::size_t i = 0; i < kIdentityChars; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
  }
  return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::uint32_t ComputeEntryIdentity(const sch_entry& entry) {
  const std::u16string_view param = entry.param == nullptr ? std::u16string_view() : U16(entry.param);
  return ComputeEntryIdentity(entry.type, entry.apptype, entry.enabled, entry.time.recursive_type,
                              entry.time.day_of_week, entry.time.day_of_month, entry.time.start_hour,
                              entry.time.start_min, param);
}

bool IsScanEntry(const sch_entry& entry) {
  return entry.apptype == kScanTaskAppType && entry.type != 2 && entry.type != 5 && entry.type != 9;
}

namespace {

// Whether the scheduler already holds a scan entry that is the default full
// scan in every setting that makes up an entry's identity.
bool SchedulerHoldsScan(const DefaultFullScan& scan) {
  const std::uint32_t identity =
      ComputeEntryIdentity(scan.type, scan.apptype, scan.enabled, scan.recursive_type, scan.day_of_week, 0,
                           scan.start_hour, scan.start_min, scan.param);
  SchedulerList list;
  bool found = false;
  for (sch_entry* entry = list.First(); entry != nullptr && !found; entry = list.Next()) {
    found = IsScanEntry(*entry) && ComputeEntryIdentity(*entry) == identity;
  }
  return found;
}

}  // namespace

void AddDefaultFullScanEntry() {
  if (Enum3rdPartProgram(nullptr, false) > 0) return;
  const SettingsKey scheduler = SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, keys::kScheduler);
  if (!scheduler) return;
  const EntryNumbers numbers = ReadEntryNumbers(scheduler.get());
  // Each import of an old client's file asks for the default scan again; it
  // is added once.
  const DefaultFullScan scan;
  if (numbers.count > kMaxCountedEntries || SchedulerHoldsScan(scan)) return;
  // The largest number plus one normally names a free subkey. It does not when
  // the walk could not read every name or the largest wrapped around (a name
  // such as "-1" reads as 4294967295); an existing entry is never written
  // over, so the next free number is taken instead. At most 64 names read as
  // numbers, so one of the next 65 candidates is free.
  std::uint32_t number = std::max(numbers.largest + 1, kFirstDefaultEntryNumber);
  std::u16string name = EntryKeyName(number);
  for (std::uint32_t attempt = 0; SubkeyExists(scheduler.get(), name); ++attempt) {
    if (attempt == kMaxCountedEntries) return;
    number = std::max(number + 1, kFirstDefaultEntryNumber);
    name = EntryKeyName(number);
  }
  const SettingsKey entry = SettingsKey::Create(scheduler.get(), name);
  if (!entry) return;
  WriteDefaultFullScanValues(entry.get(), scan);
}

}  // namespace trevaux
