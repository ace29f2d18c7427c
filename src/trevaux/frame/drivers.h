// The export and import drivers of one exported call.
#pragma once

namespace trevaux {

// 0 when the file was saved, -1 when it could not be loaded or saved.
int ExportAntivirusSettings(const char16_t* path);
// 0 on success, -1 when the file does not parse or a section failed.
int ImportAntivirusSettings(const char16_t* path);

}  // namespace trevaux
