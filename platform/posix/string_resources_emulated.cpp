// String resources on builds without a resource loader: the module's string
// table is compiled in, and the calling thread's UI language comes from the
// emulation value "ui_language" under SOFTWARE\Trevaux\Emulation.
#include <tvx/registry.h>
#include <tvx/string_resources.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "ascii_case.h"

namespace tvx::res {
namespace {

constexpr std::u16string_view kModuleFileName = u"trevaux.dll";
constexpr char16_t kEmulationKey[] = u"SOFTWARE\\Trevaux\\Emulation";
constexpr std::uint16_t kEnglishUs = 0x0409;
constexpr std::uint32_t kFirstId = 4;

struct LanguageStrings {
  std::uint16_t language;
  std::array<std::u16string_view, 3> texts;  // resources 4, 5 and 6
};

// The module's string table: the descriptions of the full, quick and
// directory scans.
constexpr LanguageStrings kStringTable[] = {
    {0x0404, {u"完全掃描", u"快速掃描", u"目錄掃描"}},
    {0x0405, {u"Úplný sken", u"Rychlý sken", u"Kontrola adresářů"}},
    {0x0406, {u"Fuld scanning", u"Hurtig scanning", u"Katalogscanning"}},
    {0x0407, {u"Kompletter Scan", u"Schnelles Durchsuchen", u"Verzeichnis Durchsuchen"}},
    {0x0409, {u"Full scan", u"Quick scan", u"Directory scan"}},
    {0x040b, {u"Täysi tarkistus", u"Pikatarkistus", u"Hakemistotarkistus"}},
    {0x040c, {u"Scan complet", u"Scan rapide", u"Scan de répertoire"}},
    {0x040e, {u"Teljes vizsgálat", u"Gyors vizsgálat", u"Könyvtár vizsgálata"}},
    {0x0411, {u"フルスキャン", u"クイックスキャン", u"ディレクトリスキャン"}},
    {0x0412, {u"전체 스캔", u"빠른 스캔", u"디렉토리 스캔"}},
    {0x0414, {u"Full skanning", u"Hurtigskanning", u"Katalogskanning"}},
    {0x0416, {u"Análise Completa", u"Exame rápido", u"Exame de Diretório"}},
    {0x0419, {u"Полное сканирование", u"Быстрое сканирование", u"Сканирование директории"}},
    {0x041b, {u"Úplný sken", u"Rychlý sken", u"Kontrola adresárov"}},
    {0x0425, {u"Täielik otsing", u"Kiirotsing", u"Otsing kataloogist"}},
    {0x0426, {u"Pilnā skenēšana", u"Ātrā skenēšana", u"Direktorijas skenēšana"}},
    {0x0427, {u"Išsamus skenavimas", u"Greitas skenavimas", u"Katalogo skenavimas"}},
    {0x0804, {u"完全扫描", u"快速扫描", u"目录扫描"}},
    {0x0c0a, {u"Análisis completo", u"Análisis Rápido", u"Análisis de Directorio"}},
    {0x0c0c, {u"Scan complet", u"Scan rapide", u"Scan de répertoire"}},
};

// The thread's UI language as the emulated machine describes it.
std::uint32_t ThreadUiLanguage() {
  std::uint32_t language = kEnglishUs;
  reg::ScopedKey key;
  if (reg::OpenKey(reg::LocalMachine(), kEmulationKey, reg::kKeyRead, &key) != reg::kOk) return language;
  std::uint32_t type = reg::kTypeNone;
  std::uint32_t value = 0;
  std::uint32_t size = sizeof value;
  if (reg::QueryValue(key.get(), u"ui_language", &type, &value, &size) == reg::kOk &&
      type == reg::kTypeDword && size == sizeof value) {
    language = value;
  }
  return language;
}

// The table of the thread's language; a language the module has no strings
// for falls back to the English table, as the resource loader does for a
// module without neutral resources.
const LanguageStrings& StringsFor(std::uint32_t language) {
  const LanguageStrings* english = nullptr;
  for (const LanguageStrings& strings : kStringTable) {
    if (strings.language == language) return strings;
    if (strings.language == kEnglishUs) english = &strings;
  }
  return *english;
}

}  // namespace

int LoadModuleString(const char16_t* module_file_name, std::uint32_t id, char16_t* buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  buffer[0] = u'\0';
  if (module_file_name == nullptr || !EqualsIgnoringAsciiCase(module_file_name, kModuleFileName)) return 0;
  if (id < kFirstId || id >= kFirstId + 3) return 0;
  const std::u16string_view text = StringsFor(ThreadUiLanguage()).texts[id - kFirstId];
  const std::size_t count = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
  text.copy(buffer, count);
  buffer[count] = u'\0';
  return static_cast<int>(count);
}

}  // namespace tvx::res
