// The frame every exported call runs in.
#pragma once

#include <tvx/registry.h>

#include <cstdint>
#include <functional>
#include <mutex>

namespace trevaux {

// The C runtime's wide-text-to-integer reading of a caller id: leading white
// space, an optional sign, decimal digits up to the first other character; 0
// without digits; clamped to 32 bits.
std::int32_t ParseCallerId(const char16_t* text);

// The run context is one per process, so exported calls made from several
// threads at once take turns: each holds this for its whole length. It is
// recursive because AdvancedOp runs the other two exported functions.
[[nodiscard]] std::unique_lock<std::recursive_mutex> TakeCallTurn();

// Opens the log when it is not open and takes the caller's pass phrase (its
// first 127 units) into the run context; a null pass phrase leaves it empty.
void BeginCall(const char16_t* pass_phrase);
// False, and logged, when the call's unit of work does not hold the
// registry; the call then leaves the file and the machine alone.
bool RegistryAvailable(const tvx::reg::CallScope& unit_of_work);
// Commits the call's unit of work before its result is reported. False, and
// logged, when the registry did not keep what the call wrote; the log is
// opened for it when the call's own log is closed already.
bool CommitCall(tvx::reg::CallScope& unit_of_work);
// Runs log with the module's log open: the call's own log when it is open,
// else one opened and closed for it (a failure before or after the call's
// log). Never throws.
void LogOutsideCall(const std::function<void()>& log) noexcept;
// Wipes the pass phrase and closes the log.
void EndCall();

}  // namespace trevaux
