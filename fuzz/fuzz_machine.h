// A simulated machine for the fuzz targets: one store, log folder and work
// folder per process, kept on a memory file system where there is one so that
// the store's syncs cost nothing, and put back to a known state cheaply
// between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tvx::fuzz {

// Selects the process's store, log folder and work folder (once).
void SetUpMachine();

// Removes every key below both roots, in the caller's unit of work.
void ClearMachine();

// Removes every key below both roots, then applies the sample machine
// settings (samples/machine.reg) when with_sample is set.
void ResetMachine(bool with_sample);

// SetUpMachine and ResetMachine(with_sample), the first time only.
void PrepareMachineOnce(bool with_sample);

// The sample machine settings, as read from samples/machine.reg.
const std::string& SampleMachineReg();

// Writes data as the configuration file of this process and returns its path
// as the exported functions take it.
std::u16string WriteConfigurationFile(const std::uint8_t* data, std::size_t size);

// Keeps the module's log from growing without bound over millions of runs.
void TrimLog();

// Puts the module's run context back as it is right after loading.
void ResetRunContext();

// Reports a broken property and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(std::string_view what);

}  // namespace tvx::fuzz
