// Other vendors' antivirus products registered with the security center.
#pragma once

#include <tvx/security_center.h>

#include <cstddef>
#include <cstdint>

namespace trevaux {

// Counts the registered antivirus products that are neither the client's own
// nor the system's. When names is given and at least one product counted,
// *names receives a list of their display names, each followed by CR LF,
// allocated so that reg_free releases it; otherwise *names is untouched.
std::int32_t Enum3rdPartProgram(char16_t** names, bool bExcludeVellmar);

// The bounds of one exported call: between them every Enum3rdPartProgram
// judges the products of one walk of the security center (the first call's),
// outside them each walks afresh.
void BeginProductsOfCall();
void EndProductsOfCall();

// The security center's WMI namespace ("root\SecurityCenter2" where the
// system has it, else "root\SecurityCenter"). *services is set only on
// success; the result is an HRESULT.
tvx::sc::Result ConnectSecurityCenter(tvx::sc::WmiServices** services);

// The "CompanyName" of the file's version resource into buffer (capacity in
// characters, terminator included).
bool GetFileCompanyName(const char16_t* path, char16_t* buffer, std::size_t capacity);

// Tests hand the enumeration another implementation of the platform's
// security center; null goes back to the one the build was linked with.
void SetSecurityCenterForTesting(tvx::sc::SecurityCenter* center);

}  // namespace trevaux
