// The client's scheduler: one subkey of KX_Scheduler per entry, named by the
// entry's number in six digits. A loaded list is a snapshot owned by the
// library, so entries may be changed or deleted while it is walked.
#include <tvx/readings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "kx_internal.h"

namespace {

using kx::Guarded;
namespace reg = tvx::reg;

// What sch_load_list hangs off the caller's sch_list.
struct LoadedList {
  // Owns the entries, in enumeration order. The next pointers inside them only mirror this order
  // for the caller.
  std::vector<sch_entry*> entries;
  // Index of the entry that sch_list_get_next delivers next.
  std::size_t next = 0;
};

// Stands in words[1] while words[0] holds a LoadedList pointer.
constexpr std::uint64_t kListMagic = 0x7473694c48435358u;  // "XSCHList"

// Null for a list that failed to allocate or was already freed, because words[1] is zero then. The
// caller's list must have been through sch_load_list once, as its words are arbitrary before that.
LoadedList* ListOf(sch_list* list) {
  if (list == nullptr || list->words[1] != kListMagic) return nullptr;
  return reinterpret_cast<LoadedList*>(static_cast<std::uintptr_t>(list->words[0]));
}

// Also takes a half-filled entry: ReadEntry gets zeroed memory, and free ignores the texts that
// are still null.
void FreeEntry(sch_entry* entry) {
  std::free(entry->cmd);
  std::free(entry->param);
  std::free(entry->description);
  std::free(entry);
}

void FreeLoadedList(LoadedList* loaded) {
  for (sch_entry* entry : loaded->entries) FreeEntry(entry);
  delete loaded;
}

// The DWORD values of an entry and where they sit in sch_entry.
struct EntryDword {
  const char16_t* value_name;
  // Counted from the start of sch_entry; the field there must be 32 bits wide, since four bytes
  // are copied.
  std::size_t offset;
};

// ReadEntry and WriteEntry both walk this table, so a row added here is loaded and stored alike.
// Fields of the nested sch_time add its own offset. The id has no row because it comes from the
// subkey's name.
constexpr EntryDword kEntryDwords[] = {
    {u"enabled", offsetof(sch_entry, enabled)},
    {u"apptype", offsetof(sch_entry, apptype)},
    {u"type", offsetof(sch_entry, type)},
    {u"recursive_type", offsetof(sch_entry, time) + offsetof(sch_time, recursive_type)},
    {u"start_hour", offsetof(sch_entry, time) + offsetof(sch_time, start_hour)},
    {u"start_min", offsetof(sch_entry, time) + offsetof(sch_time, start_min)},
    {u"day_of_week", offsetof(sch_entry, time) + offsetof(sch_time, day_of_week)},
    {u"day_of_month", offsetof(sch_entry, time) + offsetof(sch_time, day_of_month)},
    {u"year", offsetof(sch_entry, time) + offsetof(sch_time, year)},
    {u"month", offsetof(sch_entry, time) + offsetof(sch_time, month)},
    {u"day", offsetof(sch_entry, time) + offsetof(sch_time, day)},
};

// Six digits is a minimum, not a limit: 1000 gives "001000", while the largest id keeps its ten
// digits and still fits the buffer.
std::u16string EntryKeyName(std::uint32_t id) {
  char name[16];
  std::snprintf(name, sizeof(name), "%06u", id);
  return std::u16string(name, name + std::strlen(name));
}

// Calls visit(name, number) for every subkey of the open scheduler key whose
// name reads as a nonzero number, in enumeration order.
template <typename Visit>
void ForEachEntryKey(reg::Key scheduler, Visit&& visit) {
  reg::SubkeyIterator names(scheduler);
  while (names.Next()) {
    const std::u16string_view key_name = names.Name();
    // Base 10 is given explicitly so that the leading zeros of "001000" do not make it octal.
    const std::uint32_t number = tvx::rd::Wcstoul(key_name, 10);
    if (number != 0) visit(key_name, number);
  }
}

// A missing or unreadable value becomes 0 or an empty text, so even a bare subkey loads as an
// entry. Null means that memory ran out; otherwise the caller owns the result and frees it with
// FreeEntry.
sch_entry* ReadEntry(reg::Key entry_key, std::uint32_t id) {
  // Reading the texts may throw (out of memory): the entry is freed then.
  std::unique_ptr<sch_entry, decltype(&FreeEntry)> entry(
      static_cast<sch_entry*>(std::calloc(1, sizeof(sch_entry))), &FreeEntry);
  if (entry == nullptr) return nullptr;
  entry->id = id;
  auto* bytes = reinterpret_cast<unsigned char*>(entry.get());
  for (const EntryDword& field : kEntryDwords) {
    const std::uint32_t value = kx::ReadDword(entry_key, field.value_name).value_or(0);
    std::memcpy(bytes + field.offset, &value, sizeof(value));
  }
  entry->cmd = kx::KxText(kx::MallocCopy(kx::ReadString(entry_key, u"cmd").value_or(u"")));
  entry->param = kx::KxText(kx::MallocCopy(kx::ReadString(entry_key, u"param").value_or(u"")));
  entry->description = kx::KxText(kx::MallocCopy(kx::ReadString(entry_key, u"description").value_or(u"")));
  // Checked once for all three texts; on this return the unique_ptr frees those that were copied.
  if (entry->cmd == nullptr || entry->param == nullptr || entry->description == nullptr) return nullptr;
  return entry.release();
}

std::u16string_view TextOrEmpty(const char16_t* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text, kx::Length(text));
}

// Gathers the arguments in a temporary sch_entry so that the offsets of kEntryDwords apply to
// writing too. A failed value does not stop the others, but makes the result false.
bool WriteEntry(reg::Key entry_key, std::uint32_t type, std::uint32_t apptype, std::uint32_t enabled,
                const sch_time& time, const char16_t* cmd, const char16_t* param,
                const char16_t* description) {
  sch_entry values{};
  values.type = type;
  values.apptype = apptype;
  values.enabled = enabled;
  values.time = time;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&values);
  bool all_written = true;
  for (const EntryDword& field : kEntryDwords) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes + field.offset, sizeof(value));
    // The write stands before && on purpose: the other way round, one failure would skip all later
    // writes.
    all_written = kx::WriteDword(entry_key, field.value_name, value) && all_written;
  }
  all_written = kx::WriteString(entry_key, u"cmd", TextOrEmpty(cmd)) && all_written;
  all_written = kx::WriteString(entry_key, u"param", TextOrEmpty(param)) && all_written;
  all_written = kx::WriteString(entry_key, u"description", TextOrEmpty(description)) && all_written;
  return all_written;
}

// The subkey of entry id: its own six-digit name, or else any subkey whose
// name reads as that number (names written by hand, such as "1000").
std::optional<std::u16string> FindEntryKeyName(reg::Key scheduler, std::uint32_t id) {
  const std::u16string own_name = EntryKeyName(id);
  reg::ScopedKey probe;
  // Opened only to see whether it exists. The six-digit name wins: with both "001000" and "1000"
  // present, id 1000 means "001000".
  if (reg::OpenKey(scheduler, own_name.c_str(), reg::kKeyRead, &probe) == reg::kOk) return own_name;
  std::optional<std::u16string> found;
  ForEachEntryKey(scheduler, [&](std::u16string_view name, std::uint32_t number) {
    // Keeps the first match in enumeration order.
    if (!found && number == id) found = std::u16string(name);
  });
  return found;
}

}  // namespace

extern "C" {

// Pass the list to sch_free_list whatever this returns: after a 0 it may still hold the entries
// that could be read. Free a loaded list before loading into it again, since its words are
// overwritten here.
KX_API kx_bool sch_load_list(sch_list* list) {
  if (list == nullptr) return 0;
  // The caller's words may hold anything: set them up before anything fails.
  list->words[0] = 0;
  list->words[1] = 0;
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    auto* loaded = new LoadedList();
    // Attached before anything is read, so that sch_free_list finds the list even if a later step
    // fails or throws.
    list->words[0] = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(loaded));
    list->words[1] = kListMagic;

    const kx::ScopedKey scheduler = kx::OpenMachineKey(kx::kSchedulerKey, reg::kKeyRead);
    if (!scheduler) return 0;
    bool complete = true;
    ForEachEntryKey(scheduler.get(), [&](std::u16string_view name, std::uint32_t number) {
      // Copied because OpenKey needs a terminated string, which a string_view does not promise.
      const std::u16string key_name(name);
      kx::ScopedKey entry_key;
      // A subkey that does not open is passed over without making the list incomplete.
      if (reg::OpenKey(scheduler.get(), key_name.c_str(), reg::kKeyRead, &entry_key) != reg::kOk) return;
      sch_entry* entry = ReadEntry(entry_key.get(), number);
      if (entry == nullptr) {
        // The walk goes on with the next subkey; only the final result tells that an entry is
        // lacking.
        complete = false;
        return;
      }
      // Until push_back succeeds nothing owns the entry, so it has to be freed here if the vector
      // cannot grow.
      try {
        loaded->entries.push_back(entry);
      } catch (...) {
        FreeEntry(entry);
        complete = false;
      }
    });
    // Three entries get two links; the last keeps the null next it has from calloc. Writing i + 1
    // < size() also covers an empty list, where size() - 1 would wrap.
    for (std::size_t i = 0; i + 1 < loaded->entries.size(); ++i) {
      loaded->entries[i]->next = loaded->entries[i + 1];
    }
    return complete;
  });
}

// Starts the walk over on each call. The entry stays the list's own and is valid until
// sch_free_list.
KX_API sch_entry* sch_list_get_first(sch_list* list) {
  LoadedList* loaded = ListOf(list);
  if (loaded == nullptr || loaded->entries.empty()) return nullptr;
  // Entry 0 is handed out right here, so sch_list_get_next continues with entry 1.
  loaded->next = 1;
  return loaded->entries[0];
}

KX_API sch_entry* sch_list_get_next(sch_list* list) {
  LoadedList* loaded = ListOf(list);
  if (loaded == nullptr || loaded->next >= loaded->entries.size()) return nullptr;
  return loaded->entries[loaded->next++];
}

// Clearing the words makes ListOf refuse the list from now on, so a second call frees nothing
// twice.
KX_API void sch_free_list(sch_list* list) {
  LoadedList* loaded = ListOf(list);
  if (loaded != nullptr) FreeLoadedList(loaded);
  if (list != nullptr) {
    list->words[0] = 0;
    list->words[1] = 0;
  }
}

// Gives callers a defined starting point for the time that sch_add_entry and sch_modify_entry
// require. The memset must stay first, or it would erase recursive_type.
KX_API void init_sch_time(sch_time* time) {
  if (time == nullptr) return;
  std::memset(time, 0, sizeof(*time));
  time->recursive_type = 6;
}

// Returns only success or failure; the number given to the new entry shows up when the list is
// loaded again.
KX_API kx_bool sch_add_entry(uint32_t type, uint32_t apptype, uint32_t /*reserved1*/, uint32_t enabled,
                             const sch_time* time, const kx_char* cmd, const kx_char* param,
                             const kx_char* description, uint32_t /*reserved2*/) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (time == nullptr) return 0;
    // Covers finding the largest number as well as creating the subkey. Declared before the keys,
    // so it ends after they are closed.
    const reg::CallScope scope;
    const kx::ScopedKey scheduler = kx::CreateMachineKey(kx::kSchedulerKey);
    if (!scheduler) return 0;
    std::uint32_t largest = 0;
    ForEachEntryKey(scheduler.get(), [&](std::u16string_view, std::uint32_t number) {
      if (number > largest) largest = number;
    });
    // One more would wrap to 0, a number that ForEachEntryKey never reports.
    if (largest == 0xFFFFFFFFu) return 0;
    // Numbers start at 1000: a largest number of 0 or 41 gives 1000, and 1005 gives 1006. Gaps
    // below the largest are not filled.
    const std::uint32_t id = largest + 1 < 1000 ? 1000 : largest + 1;
    const std::u16string name = EntryKeyName(id);
    kx::ScopedKey entry_key;
    if (reg::CreateKey(scheduler.get(), name.c_str(), reg::kKeyRead | reg::kKeyWrite, &entry_key) !=
        reg::kOk) {
      return 0;
    }
    return WriteEntry(entry_key.get(), type, apptype, enabled, *time, kx::U16(cmd), kx::U16(param),
                      kx::U16(description));
  });
}

// Replaces the whole entry: each listed value is written again, and a null text empties the stored
// one rather than keeping it.
KX_API kx_bool sch_modify_entry(uint32_t id, uint32_t type, uint32_t apptype, uint32_t /*reserved1*/,
                                uint32_t enabled, const sch_time* time, const kx_char* cmd,
                                const kx_char* param, const kx_char* description, uint32_t /*reserved2*/) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (time == nullptr || id == 0) return 0;
    const reg::CallScope scope;
    const kx::ScopedKey scheduler = kx::OpenMachineKey(kx::kSchedulerKey, reg::kKeyRead | reg::kKeyWrite);
    if (!scheduler) return 0;
    // An entry found under a hand-written name such as "1000" is changed in place and keeps that
    // name.
    const std::optional<std::u16string> name = FindEntryKeyName(scheduler.get(), id);
    if (!name) return 0;
    kx::ScopedKey entry_key;
    if (reg::OpenKey(scheduler.get(), name->c_str(), reg::kKeyRead | reg::kKeyWrite, &entry_key) !=
        reg::kOk) {
      return 0;
    }
    return WriteEntry(entry_key.get(), type, apptype, enabled, *time, kx::U16(cmd), kx::U16(param),
                      kx::U16(description));
  });
}

KX_API kx_bool sch_delete_entry(uint32_t id) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (id == 0) return 0;
    const reg::CallScope scope;
    const kx::ScopedKey scheduler = kx::OpenMachineKey(kx::kSchedulerKey, reg::kKeyRead | reg::kKeyWrite);
    if (!scheduler) return 0;
    // One call removes one subkey: if "001000" and "1000" both exist, the first call for id 1000
    // takes "001000" and a second takes "1000".
    const std::optional<std::u16string> name = FindEntryKeyName(scheduler.get(), id);
    if (!name) return 0;
    return reg::DeleteKeyTree(scheduler.get(), name->c_str()) == reg::kOk;
  });
}

// The client's task runner is not part of this machine; the call is recorded
// so that a test or an administrator sees what would have run.
KX_API kx_bool sch_run_task_admin(uint32_t kind, const kx_char* text) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    const reg::CallScope scope;
    const kx::ScopedKey key = kx::CreateMachineKey(kx::kTaskRunsKey);
    if (!key) return 0;
    const std::uint32_t count = kx::ReadDword(key.get(), u"count").value_or(0);
    // Only the count adds up over the calls, from 1 on the first; last_kind and last_text hold
    // just the latest one.
    bool all_written = kx::WriteDword(key.get(), u"count", count + 1);
    all_written = kx::WriteDword(key.get(), u"last_kind", kind) && all_written;
    all_written = kx::WriteString(key.get(), u"last_text", TextOrEmpty(kx::U16(text))) && all_written;
    return all_written;
  });
}

}  // extern "C"
