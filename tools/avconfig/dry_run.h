// The dry run of import and op: the module's call runs for real inside one
// unit of work on the registry that is abandoned at its end, and its change
// set, the one the real call applies, is listed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace avconfig {

struct RegistryValue {
  std::u16string name;
  std::uint32_t type = 0;
  std::string data;
};

// Keys ("HKEY_LOCAL_MACHINE\\software\\Vellmar\\...") with their values by
// name: those of the machine that a change set touches, as it finds them or
// as it leaves them.
using RegistrySnapshot = std::map<std::u16string, std::map<std::u16string, RegistryValue>>;

struct DryRunReport {
  std::string command;  // "import" or "op NAME"
  std::string file;
  std::int32_t result = 0;
  RegistrySnapshot before;
  RegistrySnapshot after;
  std::vector<std::string> log;  // the module's log records of the call
};

// Runs call (the module's exported function, as the real command calls it)
// without keeping anything it writes. False with error when the platform
// cannot hold the writes back or the registry cannot be read; nothing has
// run then.
bool RunDryRun(const std::function<std::int32_t()>& call, DryRunReport* report, std::string* error);

// The changes for a person, and for tools.
std::string FormatDryRunText(const DryRunReport& report);
std::string FormatDryRunJson(const DryRunReport& report);

}  // namespace avconfig
