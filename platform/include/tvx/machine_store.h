// The machine store: the SQLite file that holds the registry of the simulated
// machine on builds without a Windows registry. Only hosts (avconfig, tests)
// call this; the module sees the store through tvx/registry.h alone, and the
// settings library uses only its machine key.
#pragma once

#include <tvx/registry.h>

#include <cstddef>
#include <string>

namespace tvx::store {

// $AVCONFIG_STORE, else $XDG_STATE_HOME/trevaux/machine.db (an absolute
// XDG_STATE_HOME only), else
// ~/.local/state/trevaux/machine.db.
TVX_REGISTRY_API std::string DefaultPath();

// Selects the store file of this process (closing the one in use). Until it is
// called, the first registry call uses DefaultPath(). The file and its folder
// are created when missing (the file 0600).
TVX_REGISTRY_API void SetPath(const std::string& path);
TVX_REGISTRY_API std::string Path();

// How long a call waits for a store that another process holds.
TVX_REGISTRY_API void SetBusyTimeoutMs(int milliseconds);

// Opens the selected store now. kOk, or the error every registry call would
// meet; message then says why.
TVX_REGISTRY_API long OpenNow(std::string* message);

// The machine key: what the settings library seals its values protected at
// rest with on these builds, as DPAPI's machine secret does on Windows. It
// lives in a file of its own beside the store, never in the store, so that
// a copy of the store file alone opens none of those values.
inline constexpr std::size_t kMachineKeyBytes = 32;

// Path() followed by ".key".
TVX_REGISTRY_API std::string MachineKeyPath();

// The machine key into key. With create, a missing key file is made first
// (0600) with a fresh random key; inside a unit of work that was abandoned
// the new key is only kept in memory until the unit of work ends, so that a
// run without effects leaves no file behind. kOk; else kFileNotFound (no key
// file) or kBadDatabase (a file that is not a key), with message saying so;
// that message is also kept for TakeMachineKeyProblem.
TVX_REGISTRY_API long MachineKey(bool create, unsigned char key[kMachineKeyBytes], std::string* message);

// The last problem met with the machine key since the previous call (a key
// file missing or unusable), or empty; clears it.
TVX_REGISTRY_API std::string TakeMachineKeyProblem();

}  // namespace tvx::store
