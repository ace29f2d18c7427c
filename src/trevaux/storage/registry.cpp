#include "storage/registry.h"

#include <utility>

#include "storage/settings.h"

namespace trevaux {
namespace {

std::u16string WithoutTrailingBackslash(std::u16string_view path) {
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return std::u16string(path);
}

}  // namespace

// key_ is copied from root_, so root_ must stay declared before it in the class. Values can be
// read from the root itself before any Open.
CRegistry::CRegistry(bool local_machine, bool read_only)
    : root_(local_machine ? tvx::reg::LocalMachine() : tvx::reg::CurrentUser()),
      key_(root_),
      read_only_(read_only) {}

CRegistry::~CRegistry() = default;

bool CRegistry::IsOpen() const { return key_ != nullptr; }

bool CRegistry::Open(std::u16string_view path) {
  if (!IsOpen()) return false;
  const std::u16string relative = WithoutTrailingBackslash(path);
  const std::uint32_t access = read_only_ ? tvx::reg::kKeyRead : tvx::reg::kKeyRead | tvx::reg::kKeyWrite;
  tvx::reg::ScopedKey opened;
  last_error_ = static_cast<std::uint32_t>(tvx::reg::OpenKey(key_, relative.c_str(), access, &opened));
  if (last_error_ != tvx::reg::kOk) return false;
  opened_ = std::move(opened);
  key_ = opened_.get();
  return true;
}

bool CRegistry::Create(std::u16string_view path) {
  if (read_only_ || !IsOpen()) return false;
  const std::u16string relative = WithoutTrailingBackslash(path);
  tvx::reg::ScopedKey created;
  last_error_ = static_cast<std::uint32_t>(
      tvx::reg::CreateKey(key_, relative.c_str(), tvx::reg::kKeyRead | tvx::reg::kKeyWrite, &created));
  if (last_error_ != tvx::reg::kOk) return false;
  opened_ = std::move(created);
  key_ = opened_.get();
  return true;
}

void CRegistry::Close() {
  opened_.reset();
  // Null, not root_: after Close the object can't open another key.
  key_ = nullptr;
}

bool CRegistry::GetDword(const char16_t* name, std::uint32_t* value) {
  if (!IsOpen()) return false;
  unsigned char data[4] = {};
  std::uint32_t type = 0;
  std::uint32_t size = sizeof data;
  last_error_ = static_cast<std::uint32_t>(tvx::reg::QueryValue(key_, name, &type, data, &size));
  if (last_error_ != tvx::reg::kOk) return false;
  // Whatever the type: the little-endian number in the bytes there are.
  std::uint32_t number = 0;
  for (std::uint32_t i = 0; i < size; ++i) number |= static_cast<std::uint32_t>(data[i]) << (8 * i);
  *value = number;
  return true;
}

bool CRegistry::GetString(const char16_t* name, std::u16string* text) {
  if (!IsOpen()) return false;
  kx_char* value = nullptr;
  // Success with a null text also counts as failure, so *text changes only when there is a text to
  // take.
  if (!IsTrue(reg_getstringW(key_, Kx(name), &value, 0)) || value == nullptr) {
    if (value != nullptr) reg_free(value);
    return false;
  }
  *text = TakeLibraryText(value);
  return true;
}

bool CRegistry::SetDword(const char16_t* name, std::uint32_t value) {
  if (read_only_ || !IsOpen()) return false;
  const unsigned char data[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                 static_cast<unsigned char>(value >> 16),
                                 static_cast<unsigned char>(value >> 24)};
  last_error_ =
      static_cast<std::uint32_t>(tvx::reg::SetValue(key_, name, tvx::reg::kTypeDword, data, sizeof data));
  return last_error_ == tvx::reg::kOk;
}

bool CRegistry::SetString(const char16_t* name, const char16_t* text, bool encrypt) {
  if (read_only_ || !IsOpen()) return false;
  const char16_t* value = text == nullptr ? u"" : text;
  const kx_bool written =
      encrypt ? reg_setstring_encW(key_, Kx(name), Kx(value)) : reg_setstringW(key_, Kx(name), Kx(value));
  return IsTrue(written);
}

}  // namespace trevaux
