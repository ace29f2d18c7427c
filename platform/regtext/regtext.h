// The registry editor's text form (.reg files), read and written through the
// registry interface.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvx::regtext {

struct Error {
  int line = 0;  // 1-based line of the first error; 0 when not tied to a line
  std::string message;
};

// Parses a whole .reg file (UTF-16LE with a byte-order mark, or UTF-8 with or
// without one; "Windows Registry Editor Version 5.00" or "REGEDIT4") and, only
// when all of it parses, applies it in one unit of work. False with error set
// otherwise; nothing is applied then.
bool Import(std::string_view file_bytes, Error* error);

enum class Form {
  kText,        // UTF-8 without byte-order mark, LF line ends
  kEditorFile,  // UTF-16LE with byte-order mark, CR LF line ends
};

// key: "HKEY_LOCAL_MACHINE" or "HKEY_LOCAL_MACHINE\\path" (HKLM accepted).
// Writes the key and everything below it, in enumeration order.
//
// A Windows registry holds keys below a root that an administrator may not
// read (HKLM\SAM, HKLM\SECURITY) or that the system answers itself and
// cannot list. Given left_out, such a key below the one asked for (its
// opening or listing refused with access denied or invalid handle) is left
// out with everything below it, and its full name is added to left_out;
// without left_out it fails the export like any other error.
bool Export(std::u16string_view key, Form form, std::string* out, Error* error,
            std::vector<std::u16string>* left_out = nullptr);

}  // namespace tvx::regtext
