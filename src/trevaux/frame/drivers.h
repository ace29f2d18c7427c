// The export and import drivers of one exported call.
#pragma once

#include <cstddef>
#include <string>

namespace trevaux {

// The narrow form of a caller's path, as the file functions take it, into
// narrow_path; false with the reason, in words, when the path cannot be used.
// An export's path must fit its buffer of 260 bytes (max_bytes; 0: any).
bool NarrowPathOf(const char16_t* path, std::size_t max_bytes, std::string* narrow_path,
                  std::string* problem);

// The line beside the module's own line of a file that could not be loaded:
// which file, why, and what became of the call (outcome: "nothing was
// applied", "the file was left as it is").
void LogLoadProblem(const char16_t* path, const std::string& problem, const char16_t* outcome);

// 0 when the file was saved, -1 when it could not be loaded or saved.
int ExportAntivirusSettings(const char16_t* path);
// 0 on success, -1 when the file does not parse or a section failed.
int ImportAntivirusSettings(const char16_t* path);

}  // namespace trevaux
