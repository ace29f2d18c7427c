// One open registry key, read-only or writable, with DWORD and string values.
#pragma once

#include <tvx/registry.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace trevaux {

class CRegistry {
 public:
  // local_machine selects HKEY_LOCAL_MACHINE (else HKEY_CURRENT_USER) as the
  // root; read_only opens keys with read access only and refuses every write.
  CRegistry(bool local_machine, bool read_only);
  virtual ~CRegistry();
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  // Both take a path relative to the current key (one trailing backslash is
  // dropped) and make the opened key current; on failure it stays as it was.
  bool Open(std::u16string_view path);
  bool Create(std::u16string_view path);  // false at once when read-only
  void Close();

  // value is untouched on failure; a value longer than four bytes fails.
  bool GetDword(const char16_t* name, std::uint32_t* value);
  // Through the settings library, so that encrypted values come back plain.
  bool GetString(const char16_t* name, std::u16string* text);
  bool SetDword(const char16_t* name, std::uint32_t value);
  // encrypt: through the settings library's encrypting writer.
  bool SetString(const char16_t* name, const char16_t* text, bool encrypt);

 private:
  bool IsOpen() const;

  std::uint32_t last_error_ = 0;
  tvx::reg::Key root_;
  tvx::reg::Key key_;           // the current key: root_, opened_ or null once closed
  tvx::reg::ScopedKey opened_;  // the current key when it is not the root
  bool read_only_;
};

}  // namespace trevaux
