// The version of the client as installed on this machine, from the Windows
// Installer records of the client's own product.
#pragma once

#include <cstdint>
#include <string_view>

namespace trevaux {

struct ClientVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t revision = 0;
};

// The first four pieces of text split at ".", each read as a decimal number
// (the digits it starts with; none give 0); missing pieces are 0.
ClientVersion ParseClientVersion(std::u16string_view text);

// Asks the installer for the products related to each of the client's
// upgrade codes in turn; the first one that reports a version gives it. All
// zero when none does.
ClientVersion QueryInstalledClientVersion();

}  // namespace trevaux
