// Scheduler entries for the scheduled-scan tests: written in the scheduler's
// registry form, read back through the settings library's list.
#pragma once

#include <kxsettings.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "storage/settings.h"
#include "support/machine_fixture.h"

namespace tvx::test::sched {

// Turns Entry values into registry text for seeding the scheduler and reads the scheduler back
// into Entry values through the settings library. A test passes EntryReg's text to ApplyReg, runs
// an import or export, and compares LoadEntries with the entries it expects. The two directions
// use different access paths, so a comparison also covers how the library understands the registry
// form. ConfigWithAntivirus supplies the files that are imported in between.
inline constexpr char kAvKeyReg[] = "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_AV]\n";
inline constexpr char kSchedulerKeyReg[] =
    "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler]\n";
// Paths relative to the local machine root, for reading values; the constants ending in Reg are
// bracketed lines for ApplyReg.
inline constexpr char16_t kSchedulerKey[] = u"software\\Vellmar\\Sentrova\\KX_Scheduler";
inline constexpr char16_t kAvKey[] = u"software\\Vellmar\\Sentrova\\KX_AV";

// Another vendor's antivirus product, registered with the security center.
inline constexpr char kCompetingProductReg[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Trevaux\\Emulation\\SecurityCenter2\\AntiVirusProduct\\other]\n"
    "\"instanceGuid\"=\"{11111111-2222-3333-4444-555555555555}\"\n"
    "\"displayName\"=\"Other AV\"\n"
    "\"pathToSignedProductExe\"=\"C:\\\\Other\\\\other.exe\"\n";

// The defaults describe an enabled weekly entry at 00:00 that export recognises as a scan once
// param names its kind. Tests fill it with designated initializers, which must follow the
// declaration order, so moving a field breaks them.
struct Entry {
  std::uint32_t id = 0;
  // Export and import treat 3 and 4 as scans, 4 being an entry with a date. Import writes 3.
  std::uint32_t type = 3;
  std::uint32_t apptype = 1;
  std::uint32_t enabled = 1;
  // 6, 7 and 8 correspond to repeat 0, 1 and 2 in the file: daily, weekly and monthly.
  std::uint32_t recursive_type = 7;
  // Bit mask in which day n is bit n - 1, so days 1 and 3 give 0x05.
  std::uint32_t day_of_week = 0;
  std::uint32_t day_of_month = 0;
  std::uint32_t start_hour = 0;
  std::uint32_t start_min = 0;
  std::uint32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  std::u16string cmd = u"av_task.exe";
  std::u16string param = u"";
  std::u16string description = u"";

  // Compares id and description too, although the import ignores both when it looks for a schedule
  // it already has.
  bool operator==(const Entry&) const = default;
};

// Found by argument-dependent lookup when an expectation fails, so it has to stay in Entry's
// namespace.
inline void PrintTo(const Entry& e, std::ostream* out) {
  *out << "{id " << e.id << ", type " << e.type << ", apptype " << e.apptype << ", enabled " << e.enabled
       << ", recursive_type " << e.recursive_type << ", day_of_week " << e.day_of_week << ", day_of_month "
       << e.day_of_month << ", " << e.start_hour << ":" << e.start_min << ", date " << e.year << "/"
       << e.month << "/" << e.day << ", cmd \"" << U8(e.cmd) << "\", param \"" << U8(e.param)
       << "\", description \"" << U8(e.description) << "\"}";
}

// Backslashes and quotes get a backslash in front: C:\My becomes C:\\My. Working on UTF-8 bytes is
// sound because bytes of multi-byte characters are 0x80 or higher and cannot equal either sign.
inline std::string RegString(const std::u16string& text) {
  std::string escaped;
  for (const char c : U8(text)) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "\"" + escaped + "\"";
}

// The buffer holds names of up to 45 characters; with a longer one snprintf would cut off the end
// of the line.
inline std::string RegDword(const char* name, std::uint32_t value) {
  char line[64];
  std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", name, value);
  return line;
}

// The entry's subkey in the scheduler's registry form.
inline std::string EntryReg(const Entry& e) {
  // Subkeys are named by the id in decimal, padded to six digits: 1000 becomes 001000.
  char key[32];
  std::snprintf(key, sizeof key, "%06u", e.id);
  std::string text =
      "[HKEY_LOCAL_MACHINE\\software\\Vellmar\\Sentrova\\KX_Scheduler\\" + std::string(key) + "]\n";
  text += RegDword("enabled", e.enabled) + RegDword("apptype", e.apptype) + RegDword("type", e.type) +
          RegDword("recursive_type", e.recursive_type) + RegDword("day_of_week", e.day_of_week) +
          RegDword("day_of_month", e.day_of_month) + RegDword("start_hour", e.start_hour) +
          RegDword("start_min", e.start_min) + RegDword("year", e.year) + RegDword("month", e.month) +
          RegDword("day", e.day);
  text += "\"cmd\"=" + RegString(e.cmd) + "\n\"param\"=" + RegString(e.param) +
          "\n\"description\"=" + RegString(e.description) + "\n";
  return text;
}

// Every entry of the scheduler, in its own order.
inline std::vector<Entry> LoadEntries() {
  std::vector<Entry> entries;
  trevaux::SchedulerList list;
  for (sch_entry* s = list.First(); s != nullptr; s = list.Next()) {
    Entry e;
    e.id = s->id;
    e.type = s->type;
    e.apptype = s->apptype;
    e.enabled = s->enabled;
    e.recursive_type = s->time.recursive_type;
    e.day_of_week = s->time.day_of_week;
    e.day_of_month = s->time.day_of_month;
    e.start_hour = s->time.start_hour;
    e.start_min = s->time.start_min;
    e.year = s->time.year;
    e.month = s->time.month;
    e.day = s->time.day;
    // A null pointer becomes empty text, so it compares equal to an entry written with an empty
    // string. The text is copied into the Entry, which therefore stays valid after the list is
    // gone.
    e.cmd = s->cmd == nullptr ? u"" : reinterpret_cast<const char16_t*>(s->cmd);
    e.param = s->param == nullptr ? u"" : reinterpret_cast<const char16_t*>(s->param);
    e.description = s->description == nullptr ? u"" : reinterpret_cast<const char16_t*>(s->description);
    entries.push_back(e);
  }
  return entries;
}

// A configuration file whose antivirus element holds antivirus_children;
// root_children go before it (partial_configuration, for instance).
inline std::string ConfigWithAntivirus(const std::string& antivirus_children,
                                       const std::string& root_children = "") {
  // The version is fixed, and the second argument is text for the root. The helper of the same
  // name used by the other section tests takes a version first.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sentrova_configuration>\n"
         "<sentrova_version>6.0</sentrova_version>\n" +
         root_children + "<antivirus>\n" + antivirus_children + "</antivirus>\n</sentrova_configuration>\n";
}

}  // namespace tvx::test::sched
