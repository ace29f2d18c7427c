// Text conversions on Windows: file paths in the system's ANSI code page, as
// the narrow file functions take them, and code page 65001 for the
// configuration file's texts.
#include <tvx/codepage.h>
#include <windows.h>

#include <climits>

namespace tvx::cp {
namespace {

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

bool PathToNarrow(std::u16string_view path, std::string* out) {
  if (path.empty()) {
    out->clear();
    return true;
  }
  if (path.size() > INT_MAX) return false;
  const int units = static_cast<int>(path.size());
  // Without best-fit mapping a character the code page lacks is reported
  // instead of being replaced by a look-alike, which could name another file.
  BOOL used_default = FALSE;
  const int bytes = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, Wide(path.data()), units, nullptr, 0,
                                          nullptr, &used_default);
  if (bytes <= 0 || used_default) return false;
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, Wide(path.data()), units, narrow.data(), bytes,
                            nullptr, &used_default) != bytes ||
      used_default) {
    return false;
  }
  *out = std::move(narrow);
  return true;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  if (text.empty() || text.size() > INT_MAX / 3) return {};
  const int units = static_cast<int>(text.size());
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, Wide(text.data()), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, Wide(text.data()), units, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int bytes = static_cast<int>(text.size());
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, nullptr, 0);
  if (units <= 0) return {};
  std::u16string out(static_cast<std::size_t>(units), u'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), bytes, reinterpret_cast<wchar_t*>(out.data()), units);
  return out;
}

}  // namespace tvx::cp
