// The machine store: the SQLite file that holds the registry of the simulated
// machine on builds without a Windows registry. Only hosts (avconfig, tests)
// call this; the module and the settings library see the store through
// tvx/registry.h alone.
#pragma once

#include <tvx/registry.h>

#include <string>

namespace tvx::store {

// $AVCONFIG_STORE, else $XDG_STATE_HOME/trevaux/machine.db, else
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

}  // namespace tvx::store
