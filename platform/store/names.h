// Key and value names as the registry compares them.
#pragma once

#include <string>
#include <string_view>

namespace tvx::store {

// The name upper-cased letter by letter (every letter that has a one-to-one
// upper case, not ASCII only), as UTF-16BE bytes: compared with memcmp, these
// bytes order names by their UTF-16 code units, which is the registry's
// enumeration order.
std::string UpperNameKey(std::u16string_view name);
// The same into *out, whose buffer serves one name after another.
void UpperNameKeyInto(std::u16string_view name, std::string* out);

// The name as it is kept (UTF-16LE bytes) and back.
std::string NameBytes(std::u16string_view name);
std::u16string NameFromBytes(const void* bytes, int size);

}  // namespace tvx::store
