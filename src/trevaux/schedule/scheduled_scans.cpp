#include "schedule/scheduled_scans.h"

#include <tvx/readings.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "document/config_file.h"
#include "document/diagnostics.h"
#include "document/policy_words.h"
#include "document/text.h"
#include "document/values.h"
#include "frame/run_context.h"
#include "products/conflict_policy.h"
#include "schedule/scheduler_entries.h"
#include "schedule/scheduler_fields.h"
#include "storage/keys.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

constexpr char16_t kCallerName[] = u"ImportScheduledTaskSettings";
constexpr char16_t kIgnoreConflictsValue[] = u"sch_scan_ignore_3rd_party";

// Only this many bytes of a day list are looked at.
constexpr std::size_t kDayListBytes = 63;
constexpr std::uint32_t kLastHour = 23;
constexpr std::uint32_t kLastMinute = 59;
constexpr std::uint32_t kLastDayOfMonth = 31;

// The width of each field of "%02d:%02d".
constexpr std::size_t kTimeFieldWidth = 2;

// Reads "%02d:%02d" as sscanf does into the start time; a part that cannot be
// read keeps its value, and reading stops there. Out-of-range values are
// capped, compared unsigned, so that a negative hour becomes 23. True when
// the text is hh:mm within a day as it stands: one or two digits each, no
// sign, nothing around them.
bool ReadStartTime(std::string_view text, sch_time* time) {
  std::int32_t hour = 0;
  std::int32_t minute = 0;
  std::size_t hour_end = 0;
  std::size_t minute_end = 0;
  const auto is_digit = [&](std::size_t at) {
    return at < text.size() && text[at] >= '0' && text[at] <= '9';
  };
  bool as_written = false;
  if (tvx::rd::ScanfDecimalField(text, kTimeFieldWidth, &hour, &hour_end)) {
    time->start_hour = static_cast<std::uint32_t>(hour);
    if (hour_end < text.size() && text[hour_end] == ':') {
      const std::string_view rest = text.substr(hour_end + 1);
      if (tvx::rd::ScanfDecimalField(rest, kTimeFieldWidth, &minute, &minute_end)) {
        time->start_min = static_cast<std::uint32_t>(minute);
        as_written = is_digit(0) && is_digit(hour_end + 1) && minute_end == rest.size() &&
                     hour <= static_cast<std::int32_t>(kLastHour) &&
                     minute <= static_cast<std::int32_t>(kLastMinute);
      }
    }
  }
  if (time->start_hour > kLastHour) time->start_hour = kLastHour;
  if (time->start_min > kLastMinute) time->start_min = kLastMinute;
  return as_written;
}

// One piece of a day list as the import read it.
struct DayPiece {
  std::string text;
  NumberReading reading;
  std::int32_t day = 0;
};

// Day numbers separated by commas, in the first bytes of text; day n sets bit
// (n - 1) modulo 32, computed unsigned so that day 0 and negative days are
// well defined. pieces, when given, receives every piece read and how.
std::uint32_t ReadDayMask(const char* text, std::vector<DayPiece>* pieces = nullptr) {
  if (text == nullptr) return 1;
  const std::string list(text, strnlen(text, kDayListBytes));
  std::uint32_t mask = 0;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) {
      DayPiece piece{list.substr(start, end - start), {}, 0};
      piece.day = tvx::rd::Atol(piece.text, &piece.reading);
      mask |= 1u << ((static_cast<std::uint32_t>(piece.day) - 1u) & 31u);
      if (pieces != nullptr) pieces->push_back(std::move(piece));
    }
    start = end + 1;
  }
  return mask;
}

// Reports the pieces of a day list (as the import read them) that are not a
// day 1 to 7 as written.
void ReportDays(pugi::xml_node element, const char* text, const std::vector<DayPiece>& pieces) {
  if (!ChecksFile() || text == nullptr) return;
  if (std::strlen(text) > kDayListBytes) {
    ReportFinding(element, FindingKind::kValueNotTaken, "only the first 63 bytes of the day list are read");
  }
  for (const DayPiece& piece : pieces) {
    const NumberReading& reading = piece.reading;
    if (!reading.digits || reading.sign || reading.end != piece.text.size() || piece.day < 1 ||
        piece.day > 7) {
      ReportFinding(element, FindingKind::kValueNotTaken,
                    "\"" + piece.text + "\" is not a day 1 to 7 (days are numbers joined by \",\")");
    }
  }
}

// Reports a time text that ReadStartTime did not read as written.
void ReportStartTime(pugi::xml_node element, const char* text, bool as_written, const sch_time& time) {
  if (!ChecksFile() || text == nullptr) return;
  const std::string written(text);
  if (!as_written) {
    char read_as[16];
    std::snprintf(read_as, sizeof read_as, "%02u:%02u", time.start_hour % 100, time.start_min % 100);
    ReportFinding(element, FindingKind::kValueNotTaken,
                  "time \"" + written + "\" is not hh:mm within a day: read as " + read_as);
  }
}

void ReportRejected(pugi::xml_node schedule, const std::string& why) {
  ReportFinding(schedule, FindingKind::kScheduleRejected, "schedule dropped: " + why);
}

ScanKind KindOfElement(const char* name) {
  if (std::strcmp(name, "full") == 0) return ScanKind::kFull;
  if (std::strcmp(name, "quick") == 0) return ScanKind::kQuick;
  if (std::strcmp(name, "directory") == 0) return ScanKind::kDirectory;
  return ScanKind::kNone;
}

const char16_t* ElementNameOfKind(ScanKind kind) {
  switch (kind) {
    case ScanKind::kFull:
      return u"full";
    case ScanKind::kQuick:
      return u"quick";
    case ScanKind::kDirectory:
      return u"directory";
    case ScanKind::kNone:
      break;
  }
  return nullptr;
}

bool HasChildElement(pugi::xml_node element) {
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

// One schedule as import is about to write it.
struct Schedule {
  std::uint32_t enabled = 1;
  sch_time time{};
  ScanParameter parameter;
};

std::uint32_t ReadDayOfMonth(std::int32_t read) {
  const auto day = static_cast<std::uint32_t>(read);
  if (day == 0) return 1;
  return day > kLastDayOfMonth ? kLastDayOfMonth : day;
}

// One child of a schedule element as the import reads it: the element (null
// when absent) and the text of its first child when that is text.
struct ScheduleChild {
  pugi::xml_node element;
  const char* text = nullptr;
};

ScheduleChild ReadChild(pugi::xml_node schedule, const char* name) {
  ScheduleChild child;
  child.element = FindChild(schedule, name);
  child.text = FirstChildText(child.element);
  return child;
}

// The children of one schedule element, each looked up and read once: what
// the import writes and what a check reports both come from these.
struct ScheduleChildren {
  ScheduleChild enabled;
  ScheduleChild repeat;
  ScheduleChild time;
  ScheduleChild days;
  ScheduleChild day_of_month;
  ScheduleChild network_drives;   // full
  ScheduleChild removable_media;  // full
  ScheduleChild priority;         // full, directory
  ScheduleChild directory;        // directory
};

ScheduleChildren ReadChildren(pugi::xml_node schedule, ScanKind kind) {
  ScheduleChildren children;
  children.enabled = ReadChild(schedule, "enabled");
  children.repeat = ReadChild(schedule, "repeat");
  children.time = ReadChild(schedule, "time");
  children.days = ReadChild(schedule, "days");
  children.day_of_month = ReadChild(schedule, "day_of_month");
  if (kind == ScanKind::kFull) {
    children.network_drives = ReadChild(schedule, "network_drives");
    children.removable_media = ReadChild(schedule, "removable_media");
  }
  if (kind == ScanKind::kFull || kind == ScanKind::kDirectory) {
    children.priority = ReadChild(schedule, "priority");
  }
  if (kind == ScanKind::kDirectory) children.directory = ReadChild(schedule, "directory");
  return children;
}

void ReportValue(const ScheduleChild& child, const std::string& message) {
  ReportFinding(child.element, FindingKind::kValueNotTaken, message);
}

// The decimal text of a child that has one, read as the import reads it
// (atol); a check hears of a text that does not read as it stands.
struct Decimal {
  std::int32_t value = 0;
  bool reported = false;  // the text did not read as it stands
};

Decimal ReadDecimal(const ScheduleChild& child) {
  NumberReading reading;
  Decimal decimal;
  decimal.value = tvx::rd::Atol(child.text, &reading);
  decimal.reported = ReportNumberReading(child.element, child.text, reading, decimal.value);
  return decimal;
}

// A schedule without a text for enabled is enabled.
std::uint32_t ReadEnabled(const ScheduleChild& enabled) {
  if (enabled.text == nullptr) {
    ReportValue(enabled, "no text: the import enables the schedule (1)");
    return 1;
  }
  const Decimal read = ReadDecimal(enabled);
  if (!read.reported && read.value != 0 && read.value != 1) {
    ReportValue(enabled, std::to_string(read.value) + " is neither 0 nor 1: read as 1 (enabled)");
  }
  return read.value != 0 ? 1 : 0;
}

// A switch of a full scan: set exactly when its text reads as 1.
bool ReadSwitch(const ScheduleChild& child) {
  if (child.text == nullptr) return false;
  const Decimal read = ReadDecimal(child);
  const bool set = read.value == 1;
  if (!set && read.value != 0 && !read.reported) {
    ReportValue(child, std::to_string(read.value) + " is neither 0 nor 1: read as 0");
  }
  return set;
}

// The option of a scan priority; none for a number that is no priority.
std::optional<ScanOptions> PriorityOption(std::int32_t priority) {
  switch (priority) {
    case 2:
      return kScanPriority2;
    case 1:
      return kScanPriority1;
    case 0:
      return kScanPriority0;
    default:
      return std::nullopt;
  }
}

ScanOptions FullScanOptions(const ScheduleChildren& children) {
  ScanOptions options = 0;
  if (ReadSwitch(children.network_drives)) options |= kScanNetworkDrives;
  if (ReadSwitch(children.removable_media)) options |= kScanRemovableMedia;
  if (children.priority.text != nullptr) {
    const Decimal read = ReadDecimal(children.priority);
    if (const std::optional<ScanOptions> priority = PriorityOption(read.value)) {
      options |= *priority;
    } else if (!read.reported) {
      ReportValue(children.priority, std::to_string(read.value) + " is not a priority 0 to 2: not taken");
    }
  }
  return options;
}

// The recursive_type of a repeat text; none when the text is none of "0",
// "1" and "2" as they stand.
std::optional<std::uint32_t> RecursiveTypeOf(const char* repeat) {
  if (repeat == nullptr) return std::nullopt;
  if (std::strcmp(repeat, "0") == 0) return kDaily;
  if (std::strcmp(repeat, "1") == 0) return kWeekly;
  if (std::strcmp(repeat, "2") == 0) return kMonthly;
  return std::nullopt;
}

// The day mask of a weekly schedule: 1 without a text, and never 0.
std::uint32_t ReadWeekDays(const ScheduleChild& days) {
  std::vector<DayPiece> pieces;
  const std::uint32_t mask = ReadDayMask(days.text, ChecksFile() ? &pieces : nullptr);
  ReportDays(days.element, days.text, pieces);
  return mask != 0 ? mask : 1;
}

// The day of a monthly schedule: 0 without a text, else 1 to 31.
std::uint32_t ReadMonthDay(const ScheduleChild& day_of_month) {
  if (day_of_month.text == nullptr) return 0;
  const Decimal read = ReadDecimal(day_of_month);
  const std::uint32_t day = ReadDayOfMonth(read.value);
  if (!read.reported && day != static_cast<std::uint32_t>(read.value)) {
    ReportValue(day_of_month, std::to_string(read.value) + " is not a day of the month 1 to 31: read as " +
                                  std::to_string(day));
  }
  return day;
}

// A day list or a day of the month that the schedule's repeat does not use.
void ReportUnusedDays(const ScheduleChildren& children, std::uint32_t recursive_type) {
  if (!ChecksFile()) return;
  const char* why = recursive_type == kDaily ? "not used: a daily schedule (repeat 0) runs every day"
                    : recursive_type == kWeekly
                        ? "not used: a weekly schedule (repeat 1) runs on its days"
                        : "not used: a monthly schedule (repeat 2) runs on its day_of_month";
  if (children.days.element && recursive_type != kWeekly) ReportValue(children.days, why);
  if (children.day_of_month.element && recursive_type != kMonthly) ReportValue(children.day_of_month, why);
}

// Builds the schedule of one element; false, with the reason in rejection,
// when it is rejected.
bool ReadSchedule(pugi::xml_node element, ScanKind kind, Schedule* schedule, std::string* rejection) {
  init_sch_time(&schedule->time);
  const ScheduleChildren children = ReadChildren(element, kind);
  schedule->enabled = ReadEnabled(children.enabled);
  const std::optional<std::uint32_t> recursive_type = RecursiveTypeOf(children.repeat.text);
  if (recursive_type) ReportUnusedDays(children, *recursive_type);

  switch (kind) {
    case ScanKind::kFull:
      schedule->parameter = BuildScanParameter(kind, FullScanOptions(children), {});
      break;
    case ScanKind::kQuick:
      schedule->parameter = BuildScanParameter(kind, 0, {});
      break;
    case ScanKind::kDirectory: {
      // Directory scans run at priority 0 whatever the file says.
      if (children.priority.text != nullptr) {
        const Decimal read = ReadDecimal(children.priority);
        if (read.value != 0 && !read.reported) {
          ReportValue(children.priority,
                      std::to_string(read.value) + " is not taken: directory scans always run at priority 0");
        }
      }
      // An empty directory names nothing to scan: rejected like a missing one.
      const char* directory = children.directory.text;
      if (directory == nullptr || *directory == '\0') {
        *rejection = "a directory scan without a directory text";
        return false;
      }
      schedule->parameter = BuildScanParameter(kind, kDirectoryScanOptions, Utf8ToUtf16(directory));
      break;
    }
    case ScanKind::kNone:
      *rejection = "not a kind of scan";
      return false;
  }

  if (children.time.text == nullptr) {
    *rejection = "no time text";
    return false;
  }
  const bool time_as_written = ReadStartTime(children.time.text, &schedule->time);
  ReportStartTime(children.time.element, children.time.text, time_as_written, schedule->time);

  if (children.repeat.text == nullptr) {
    *rejection = "no repeat text";
    return false;
  }
  if (!recursive_type) {
    *rejection =
        "repeat \"" + std::string(children.repeat.text) + "\" is not 0 (daily), 1 (weekly) or 2 (monthly)";
    return false;
  }
  schedule->time.recursive_type = *recursive_type;
  if (*recursive_type == kWeekly) schedule->time.day_of_week = ReadWeekDays(children.days);
  if (*recursive_type == kMonthly) schedule->time.day_of_month = ReadMonthDay(children.day_of_month);
  return true;
}

std::uint32_t IdentityOf(const Schedule& schedule) {
  return ComputeEntryIdentity(kRecurringEntry, kScanTaskAppType, schedule.enabled,
                              schedule.time.recursive_type, schedule.time.day_of_week,
                              schedule.time.day_of_month, schedule.time.start_hour, schedule.time.start_min,
                              schedule.parameter.param);
}

// Changes the scheduler's first scan entry to the schedule, or adds the
// schedule when there is no scan entry.
void WriteSchedule(const Schedule& schedule) {
  SchedulerList list;
  sch_entry* first_scan_entry = nullptr;
  for (sch_entry* entry = list.First(); entry != nullptr; entry = list.Next()) {
    if (IsScanEntry(*entry)) {
      first_scan_entry = entry;
      break;
    }
  }
  const kx_char* param = Kx(schedule.parameter.param);
  const kx_char* description = Kx(schedule.parameter.description);
  if (first_scan_entry != nullptr) {
    sch_modify_entry(first_scan_entry->id, kRecurringEntry, kScanTaskAppType, 0, schedule.enabled,
                     &schedule.time, Kx(kScanTaskProgram), param, description, 0);
  } else {
    sch_add_entry(kRecurringEntry, kScanTaskAppType, 0, schedule.enabled, &schedule.time,
                  Kx(kScanTaskProgram), param, description, 0);
  }
}

// Deletes every scan entry when clear is set; otherwise, in a partial
// configuration, collects their identities so that schedules the scheduler
// already holds are not written again.
void ClearOrCollectScanEntries(bool clear, std::unordered_set<std::uint32_t>* identities) {
  SchedulerList list;
  for (sch_entry* entry = list.First(); entry != nullptr; entry = list.Next()) {
    if (!IsScanEntry(*entry)) continue;
    if (clear) {
      sch_delete_entry(entry->id);
    } else if (run_context.partial_configuration) {
      identities->insert(ComputeEntryIdentity(*entry));
    }
  }
}

bool IsScanTaskProgram(const kx_char* cmd) {
  if (cmd == nullptr) return false;
  return EqualsIgnoringAsciiCase(U16(cmd), kScanTaskProgram);
}

int AsSigned(std::uint32_t value) { return static_cast<int>(static_cast<std::int32_t>(value)); }

// Appends the element of one scheduler entry to scheduled_scans; entries of
// other types than recurring and dated are left out.
void ExportScanSchedule(pugi::xml_node scheduled_scans, ScanKind kind, const sch_entry& entry,
                        const ParsedScanParameter& parsed) {
  const sch_time& time = entry.time;
  std::uint32_t repeat = 0;
  std::u16string days;
  std::u16string date;
  std::uint32_t day_of_month = 0;
  bool time_known = true;
  if (entry.type == kRecurringEntry) {
    if (time.recursive_type == kDaily) {
      repeat = 0;
    } else if (time.recursive_type == kWeekly) {
      repeat = 1;
      FormatDayList(time.day_of_week, u",", &days);
    } else if (time.recursive_type == kMonthly) {
      repeat = 2;
      day_of_month = time.day_of_month;
    } else {
      time_known = false;
    }
  } else if (entry.type == kDatedEntry) {
    repeat = 2;
    date = FormatText("%04d/%02d/%02d", AsSigned(time.year), AsSigned(time.month), AsSigned(time.day));
  } else {
    return;
  }
  const std::u16string start =
      time_known ? FormatText("%02d:%02d", AsSigned(time.start_hour), AsSigned(time.start_min)) : u"";

  pugi::xml_node schedule = AppendElement(scheduled_scans, ElementNameOfKind(kind));
  if (!schedule) return;
  WriteNumberElement(schedule, u"enabled", entry.enabled);
  WriteNumberElement(schedule, u"repeat", repeat);
  if (!days.empty()) WriteTextElement(schedule, u"days", days.c_str());
  if (!date.empty()) WriteTextElement(schedule, u"date", date.c_str());
  if (day_of_month != 0) WriteNumberElement(schedule, u"day_of_month", day_of_month);
  WriteTextElement(schedule, u"time", start.c_str());
  switch (kind) {
    case ScanKind::kFull:
      WriteBooleanElement(schedule, u"removable_media", (parsed.options & kScanRemovableMedia) != 0);
      WriteBooleanElement(schedule, u"network_drives", (parsed.options & kScanNetworkDrives) != 0);
      WriteNumberElement(schedule, u"priority", ScanPriority(parsed.options));
      break;
    case ScanKind::kDirectory:
      WriteTextElement(schedule, u"directory", parsed.directory.c_str());
      WriteNumberElement(schedule, u"priority", ScanPriority(parsed.options));
      break;
    case ScanKind::kQuick:
    case ScanKind::kNone:
      break;
  }
}

}  // namespace

void ExportScheduledTaskSettings(pugi::xml_node antivirus) {
  pugi::xml_node scheduled_scans = AppendElement(antivirus, u"scheduled_scans");
  if (!scheduled_scans) return;

  if (const SettingsKey key = SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, keys::kAv)) {
    std::uint32_t ignore_conflicts = 0;
    if (!IsTrue(reg_getDWORDW(key.get(), Kx(kIgnoreConflictsValue), &ignore_conflicts))) {
      ignore_conflicts = 0;
    }
    WriteNumberElement(scheduled_scans, u"ignore_3rd_party_av_conflicts", ignore_conflicts);
  }

  SchedulerList list;
  for (sch_entry* entry = list.First(); entry != nullptr; entry = list.Next()) {
    if (entry->apptype != kScanTaskAppType || !IsScanTaskProgram(entry->cmd)) continue;
    const ParsedScanParameter parsed = ParseScanParameter(U16(entry->param));
    if (parsed.kind == ScanKind::kNone) continue;
    ExportScanSchedule(scheduled_scans, parsed.kind, *entry, parsed);
  }
}

int ImportScheduledTaskSettings(pugi::xml_node antivirus) {
  if (!antivirus) return 1;
  const pugi::xml_node scheduled_scans = FindChild(antivirus, "scheduled_scans");

  std::uint32_t ignore_conflicts = 0;
  ReadNumberElement(FindChild(scheduled_scans, "ignore_3rd_party_av_conflicts"), &ignore_conflicts);
  if (ignore_conflicts == 0) {
    const std::int32_t policy = ReadConflictPolicy(antivirus);
    if (CheckThirdPartyConflict(kCallerName, policy)) {
      LogDebugFmt(
          u"Import of scheduled_scans: nothing of it was applied: another vendor's antivirus product is "
          u"installed and the conflict policy (real_time_protection/conflicting_rtp_action) is \"%s\"; "
          u"ignore_3rd_party_av_conflicts 1 imports the schedules all the same\n",
          PolicyToText(policy));
      return 0;
    }
  }

  if (const SettingsKey key = SettingsKey::Open(KX_HKEY_LOCAL_MACHINE, keys::kAv)) {
    reg_setDWORDW(key.get(), Kx(kIgnoreConflictsValue), ignore_conflicts);
  }

  const bool clear = run_context.gateway_import && scheduled_scans && HasChildElement(scheduled_scans);
  std::unordered_set<std::uint32_t> identities;
  ClearOrCollectScanEntries(clear, &identities);
  if (!scheduled_scans) return 1;

  int result = 1;
  int position = 0;
  for (pugi::xml_node element : scheduled_scans.children()) {
    if (element.type() != pugi::node_element) continue;
    const ScanKind kind = KindOfElement(element.name());
    if (kind == ScanKind::kNone) continue;
    ++position;
    NoteRead(element);
    Schedule schedule;
    std::string rejection;
    if (!ReadSchedule(element, kind, &schedule, &rejection)) {
      ReportRejected(element, rejection);
      LogDebugFmt(
          u"Import of scheduled_scans: schedule %d (<%s>) rejected: %s; no scheduler entry was written "
          u"for it, the other schedules are imported\n",
          position, Utf8ToUtf16(element.name()).c_str(), Utf8ToUtf16(rejection).c_str());
      result = 0;
      continue;
    }
    // A schedule the scheduler already holds, or one that repeats an earlier
    // schedule of this file, changes nothing.
    if (!identities.insert(IdentityOf(schedule)).second) continue;
    WriteSchedule(schedule);
  }
  return result;
}

}  // namespace trevaux
