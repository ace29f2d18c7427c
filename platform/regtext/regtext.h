// The registry editor's text form (.reg files), read and written through the
// registry interface.
#pragma once

#include <string>
#include <string_view>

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
bool Export(std::u16string_view key, Form form, std::string* out, Error* error);

}  // namespace tvx::regtext
