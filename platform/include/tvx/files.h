// Whole-file reads and replacement of the caller's files.
#pragma once

#include <string>

namespace tvx::files {

enum class ReadResult { kOk, kMissing, kUnreadable };

// Reads the whole file at the narrow path into content.
ReadResult ReadWhole(const std::string& narrow_path, std::string* content);

// Replaces the existing file at the narrow path by content without ever
// leaving it half written: a temporary file in the target's folder is written,
// flushed and renamed over the target (a symbolic link is followed to its
// target; the target's permissions are kept). A read-only or missing target is
// refused. On failure the target stays as it was, no temporary file is left,
// and error holds a short reason.
bool ReplaceContent(const std::string& narrow_path, const std::string& content, std::string* error);

}  // namespace tvx::files
