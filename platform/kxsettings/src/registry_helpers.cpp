// Registry helpers of the library, on HKEY_LOCAL_MACHINE through tvx::reg. A
// kx_hkey is a tvx::reg::Key: the module opens keys with either and hands
// them to the other.
#include <cstdlib>
#include <cstring>

#include "kx_internal.h"

namespace kx {

namespace reg = tvx::reg;

namespace {

// Every write of this library reaches the registry through the registry
// interface, as the module's own do, so a unit of work may keep what it
// read: said once, when the library is loaded.
struct EveryWriteThroughTheInterface {
  EveryWriteThroughTheInterface() { reg::KeepReadsInUnitsOfWork(); }
} every_write_through_the_interface;

}  // namespace

// Any failure comes back as an empty ScopedKey and the status is dropped, so a missing key and a
// refused one look the same to the caller. Test the result, or pass key.get() to a function that
// takes null.
ScopedKey OpenMachineKey(const char16_t* path, std::uint32_t access) {
  ScopedKey key;
  if (reg::OpenKey(reg::LocalMachine(), path, access, &key) != reg::kOk) return ScopedKey();
  return key;
}

// Asks for read access as well as write, because callers also read through this handle:
// sch_add_entry enumerates the entries and sch_run_task_admin fetches its counter.
ScopedKey CreateMachineKey(const char16_t* path) {
  ScopedKey key;
  if (reg::CreateKey(reg::LocalMachine(), path, reg::kKeyRead | reg::kKeyWrite, &key) != reg::kOk) {
    return ScopedKey();
  }
  return key;
}

long ReadValue(reg::Key key, const char16_t* name, std::uint32_t* type, std::vector<std::uint8_t>* data) {
  // Most values are short: one query into a buffer here reads them whole.
  std::uint8_t short_value[256];
  std::uint32_t short_size = sizeof short_value;
  std::uint32_t short_type = 0;
  const long first = reg::QueryValue(key, name, &short_type, short_value, &short_size);
  if (first == reg::kOk) {
    data->assign(short_value, short_value + short_size);
    *type = short_type;
    return reg::kOk;
  }
  if (first != reg::kMoreData) return first;
  // A longer one is asked for its size first. It may grow between asking
  // for its size and reading it (another process); ask again then.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint32_t size = 0;
    std::uint32_t value_type = 0;
    long status = reg::QueryValue(key, name, &value_type, nullptr, &size);
    if (status != reg::kOk) return status;
    std::vector<std::uint8_t> buffer(size == 0 ? 1 : size);
    status = reg::QueryValue(key, name, &value_type, buffer.data(), &size);
    if (status == reg::kMoreData) continue;
    if (status != reg::kOk) return status;
    buffer.resize(size);
    *type = value_type;
    *data = std::move(buffer);
    return reg::kOk;
  }
  return reg::kMoreData;
}

// The stored type is not checked, only the size: more than four bytes gives nullopt, while a
// shorter value leaves the upper bytes zero, so 2C 01 reads as 300.
std::optional<std::uint32_t> ReadDword(reg::Key key, const char16_t* name) {
  std::uint8_t bytes[4] = {0, 0, 0, 0};
  std::uint32_t size = sizeof(bytes);
  std::uint32_t type = 0;
  if (reg::QueryValue(key, name, &type, bytes, &size) != reg::kOk || size > 4) return std::nullopt;
  // Built byte by byte, low byte first, so the result does not depend on the byte order of the
  // host.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The inverse of ReadDword: 300 is stored as 2C 01 00 00.
bool WriteDword(reg::Key key, const char16_t* name, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 24)};
  return reg::SetValue(key, name, reg::kTypeDword, bytes, sizeof(bytes)) == reg::kOk;
}

// Gives the text of a plain or a protected value alike; nullopt covers a failed read as well as a
// value of another type.
std::optional<std::u16string> ReadString(reg::Key key, const char16_t* name) {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  if (ReadValue(key, name, &type, &data) != reg::kOk) return std::nullopt;
  // Has to come before the type check below, which turns away all binary data, including binary
  // data that is not a protected string.
  if (type == reg::kTypeBinary && IsProtectedString(data)) return UnprotectString(data);
  if (type != reg::kTypeSz && type != reg::kTypeExpandSz) return std::nullopt;
  std::u16string text;
  text.reserve(data.size() / 2);
  // Testing i + 1 keeps an odd last byte from being read as half a unit and also holds for empty
  // data, where size() - 1 would wrap. The text ends at the first NUL or, if none was stored, at
  // the end of the data.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

bool WriteString(reg::Key key, const char16_t* name, std::u16string_view text) {
  const std::vector<std::uint8_t> bytes = ToLittleEndianBytes(text, /*spare=*/2);  // with its terminator
  return reg::SetValue(key, name, reg::kTypeSz, bytes.data(), static_cast<std::uint32_t>(bytes.size())) ==
         reg::kOk;
}

}  // namespace kx

using kx::Guarded;
namespace reg = tvx::reg;

extern "C" {

// The handle is a plain key that no ScopedKey owns, so the caller must give it back through
// reg_closekeyW. Null stands for every failure.
KX_API kx_hkey reg_openkeyW(kx_hkey root, const kx_char* path) {
  return Guarded<kx_hkey>(nullptr, [&]() -> kx_hkey {
    if (root == nullptr || path == nullptr) return nullptr;
    reg::Key key = nullptr;
    long status = reg::OpenKey(root, kx::U16(path), reg::kKeyRead | reg::kKeyWrite, &key);
    // A caller who may only read the key (a tool run without elevation)
    // still reads what it holds; each write through the handle is refused.
    if (status == reg::kAccessDenied) status = reg::OpenKey(root, kx::U16(path), reg::kKeyRead, &key);
    if (status != reg::kOk) return nullptr;
    return key;
  });
}

// Unlike reg_openkeyW this does not retry with read access alone: without write access the call
// fails.
KX_API kx_hkey reg_createkeyW(kx_hkey root, const kx_char* path) {
  return Guarded<kx_hkey>(nullptr, [&]() -> kx_hkey {
    if (root == nullptr || path == nullptr) return nullptr;
    reg::Key key = nullptr;
    if (reg::CreateKey(root, kx::U16(path), reg::kKeyRead | reg::kKeyWrite, &key) != reg::kOk) return nullptr;
    return key;
  });
}

KX_API void reg_closekeyW(kx_hkey key) {
  Guarded(0, [&] {
    if (key != nullptr) reg::CloseKey(key);
    return 0;
  });
}

// *value changes only on success, so a caller may put its default there beforehand.
KX_API kx_bool reg_getDWORDW(kx_hkey key, const kx_char* name, uint32_t* value) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (key == nullptr || value == nullptr) return 0;
    const std::optional<std::uint32_t> read = kx::ReadDword(key, kx::U16(name));
    if (!read) return 0;
    *value = *read;
    return 1;
  });
}

KX_API kx_bool reg_setDWORDW(kx_hkey key, const kx_char* name, uint32_t value) {
  return Guarded<kx_bool>(
      0, [&]() -> kx_bool { return key != nullptr && kx::WriteDword(key, kx::U16(name), value); });
}

KX_API kx_bool reg_removevalueW(kx_hkey key, const kx_char* name) {
  return Guarded<kx_bool>(
      0, [&]() -> kx_bool { return key != nullptr && reg::DeleteValue(key, kx::U16(name)) == reg::kOk; });
}

// On success *text is a malloc'd copy that the caller releases with reg_free; on failure *text is
// left as it was.
KX_API kx_bool reg_getstringW(kx_hkey key, const kx_char* name, kx_char** text, uint32_t /*reserved*/) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (key == nullptr || text == nullptr) return 0;
    std::optional<std::u16string> read = kx::ReadString(key, kx::U16(name));
    if (!read) return 0;
    char16_t* copy = kx::MallocCopy(*read);
    // The text may have been decrypted: leave no copy of it behind.
    kx::Wipe(read->data(), read->size() * sizeof(char16_t));
    // Tested only after the wipe, so that the text is also cleared when the copy could not be
    // allocated.
    if (copy == nullptr) return 0;
    *text = kx::KxText(copy);
    return 1;
  });
}

// A null text is refused here, while the scheduler stores a null text as an empty one.
KX_API kx_bool reg_setstringW(kx_hkey key, const kx_char* name, const kx_char* text) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (key == nullptr || text == nullptr) return 0;
    return kx::WriteString(key, kx::U16(name), std::u16string_view(kx::U16(text), kx::Length(kx::U16(text))));
  });
}

// Needs no getter of its own: ReadString recognises protected data by itself, so reg_getstringW
// serves both kinds.
KX_API kx_bool reg_setstring_encW(kx_hkey key, const kx_char* name, const kx_char* text) {
  return Guarded<kx_bool>(0, [&]() -> kx_bool {
    if (key == nullptr || text == nullptr) return 0;
    return kx::WriteProtectedString(key, kx::U16(name),
                                    std::u16string_view(kx::U16(text), kx::Length(kx::U16(text))));
  });
}

// Returns a registry status rather than a kx_bool, so a caller can tell the end of the subkeys
// from a buffer that is too small.
KX_API int32_t reg_getsubkeynamebyindexW(kx_hkey key, uint32_t index, kx_char* buffer, uint32_t capacity) {
  return Guarded<int32_t>(reg::kOutOfMemory, [&]() -> int32_t {
    if (key == nullptr) return reg::kInvalidHandle;
    if (buffer == nullptr || capacity == 0) return reg::kInvalidParameter;
    std::uint32_t chars = capacity;
    const long status = reg::EnumKey(key, index, reinterpret_cast<char16_t*>(buffer), &chars);
    // Leaves an empty string rather than whatever part of the name may have been written.
    if (status == reg::kMoreData) buffer[0] = 0;
    return static_cast<int32_t>(status);
  });
}

// For memory this library took from malloc, such as the text of reg_getstringW. Entries of a
// scheduler list are not freed here; they go with sch_free_list.
KX_API void reg_free(void* memory) { std::free(memory); }

}  // extern "C"
