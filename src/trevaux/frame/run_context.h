// The one run state of the loaded module, shared by the drivers and the
// sections of one exported call. Some fields outlive the call (see below).
#pragma once

#include <kxsettings.h>

#include <cstdint>
#include <string>

namespace trevaux {

inline constexpr std::size_t kPassPhraseUnits = 128;  // terminator included

struct RunContext {
  kx_log log_handle = nullptr;  // open for the length of one call
  std::int32_t export_caller_id = 0;
  std::int32_t import_caller_id = 0;
  char16_t pass_phrase[kPassPhraseUnits] = {};  // filled and wiped by every call
  // The following keep their values from one call to the next.
  bool install_export = false;
  bool gateway_import = false;  // set by the gateway import operation, never cleared
  std::string file_version;     // narrow text of the file's version element
  bool partial_configuration = true;
  // Derived from file_version by every import that reaches "antivirus".
  bool before_4_3_2 = false;
  bool before_5_3_26 = false;
  bool before_5_2_4 = false;
};

extern RunContext run_context;

}  // namespace trevaux
