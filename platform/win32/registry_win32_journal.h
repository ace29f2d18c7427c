// The journal file of the Windows registry's units of work, beside the
// machine's data: %ProgramData%\Trevaux\registry.journal, and the lock file
// beside it that lets one process at a time write, apply or finish a
// journal (the configuration service and an avconfig may run side by side).
// The folder is made with rights of its own: only the system and the
// administrators may write in it.
#pragma once

#include <windows.h>

#include <string>

namespace tvx::reg::journal_file {

// Holds the lock while it lives; taken() is false with error() when the
// lock file could not be made or locked.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool taken() const { return file_ != INVALID_HANDLE_VALUE; }
  long error() const { return error_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  long error_ = 0;
};

std::wstring JournalPath();
// Whether a journal may be there: a quick look without the lock.
bool MayExist();
// Reads the whole journal: kOk, kFileNotFound when there is none, or the
// error that kept it from being read; ERROR_INVALID_OWNER for a journal
// whose owner is neither the system, the administrators nor this process's
// account (no other account may have the registry changed this way).
long Read(std::string* bytes);
// Writes the journal whole and flushes it to disk before returning kOk.
long Write(const std::string& bytes);
// Removes the journal; kOk also when there was none.
long Remove();
// Renames an unreadable journal beside itself (".bad"), for people to look
// into; the path it got.
long SetAside(std::wstring* kept_as);

}  // namespace tvx::reg::journal_file
