// The security center and file version resources on builds without Windows.
// The simulated machine describes them under HKEY_LOCAL_MACHINE
// SOFTWARE\Trevaux\Emulation:
//
//   SecurityCenter2\<class>\<object>   one object of the namespace root\SecurityCenter2,
//   SecurityCenter\<class>\<object>    or of root\SecurityCenter; its values are
//                                      its properties. A namespace whose key is
//                                      missing cannot be connected.
//   FileCompanyName                    value name: a file path exactly as a product
//                                      reports it; data: the "CompanyName" of a
//                                      version resource with the one translation
//                                      0409/04B0.
//
// Property values: REG_SZ and REG_EXPAND_SZ are strings; REG_DWORD and
// REG_QWORD are numbers, which convert to decimal text; every other type
// (REG_NONE for a null value, REG_MULTI_SZ for an array, REG_BINARY) is a
// value that does not convert to text. A missing value is a property that
// cannot be read.
#include <tvx/call_counts.h>
#include <tvx/registry.h>
#include <tvx/security_center.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ascii_case.h"

namespace tvx::sc {
namespace {

constexpr char16_t kEmulationKey[] = u"SOFTWARE\\Trevaux\\Emulation";
constexpr char16_t kCompanyNamesKey[] = u"SOFTWARE\\Trevaux\\Emulation\\FileCompanyName";

// Version resources keep their lengths in 16 bits.
constexpr std::uint32_t kMaxResourceBytes = 0xFFFF;

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n'; }

// The words are views into text, which must outlive them. Runs of blanks count as one separator,
// and blank text gives no words.
std::vector<std::u16string_view> SplitWords(std::u16string_view text) {
  std::vector<std::u16string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The name becomes a registry subkey in ExecQuery. Allowing no backslash keeps a query to the
// direct children of its namespace key.
bool IsClassName(std::u16string_view name) {
  if (name.empty()) return false;
  for (char16_t unit : name) {
    const bool letter = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z');
    const bool digit = unit >= u'0' && unit <= u'9';
    if (!letter && !digit && unit != u'_') return false;
  }
  return true;
}

// The emulation key of a security-center namespace, empty for any other.
std::u16string NamespaceKey(std::u16string_view name_space) {
  if (StartsWithIgnoringAsciiCase(name_space, u"\\\\.\\")) name_space.remove_prefix(4);
  if (!StartsWithIgnoringAsciiCase(name_space, u"root\\")) return {};
  name_space.remove_prefix(5);
  for (std::u16string_view known : {u"SecurityCenter2", u"SecurityCenter"}) {
    if (EqualsIgnoringAsciiCase(name_space, known))
      return std::u16string(kEmulationKey) + u"\\" + std::u16string(known);
  }
  return {};
}

// What a WmiServices pointer from this class really points to; ConnectNamespace allocates it and
// ReleaseServices deletes it.
struct Services {
  reg::ScopedKey key;
};

struct Enumerator {
  reg::ScopedKey class_key;
  // Index of the next subkey to try. It lives here so that each Next call resumes where the last
  // one stopped.
  std::uint32_t next_index = 0;
};

struct Object {
  reg::ScopedKey key;
};

// The string data of a value up to its first NUL; false when the value is
// missing or not a string.
bool ReadStringValue(reg::Key key, const char16_t* name, std::u16string* text) {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // A null buffer asks for type and size only, so the type is checked before anything is
  // allocated.
  if (reg::QueryValue(key, name, &type, nullptr, &size) != reg::kOk) return false;
  if (type != reg::kTypeSz && type != reg::kTypeExpandSz) return false;
  // Room for odd sizes and a terminator that the data may lack.
  std::vector<char16_t> data(size / sizeof(char16_t) + 2, u'\0');
  std::uint32_t read_size = size;
  if (size > 0 && reg::QueryValue(key, name, &type, data.data(), &read_size) != reg::kOk) return false;
  // Ends the string after the last whole unit. Five bytes of data give a buffer of four units and
  // a terminator at index 2, which drops the odd byte; the min keeps the index inside the buffer.
  data[std::min<std::size_t>(read_size / sizeof(char16_t), data.size() - 1)] = u'\0';
  text->assign(data.data());
  return true;
}

// The emulated version resource: a magic word, its size, one translation and
// the company name with its terminator.
struct ResourceHeader {
  char magic[4];
  // Size of the whole block in bytes, header included; VerQueryValue derives the length of the
  // name from it.
  std::uint32_t size;
  // Must stay directly before code_page: the translation query hands out both as one four-byte
  // pair.
  std::uint16_t language;
  std::uint16_t code_page;
};
constexpr char kResourceMagic[4] = {'T', 'V', 'X', 'V'};

// The path itself is the value name, so it is looked up as given, without normalising. False
// covers a missing key, a missing value and a value that is not a string.
bool ReadCompanyName(const char16_t* path, std::u16string* name) {
  if (path == nullptr || *path == u'\0') return false;
  reg::ScopedKey key;
  if (reg::OpenKey(reg::LocalMachine(), kCompanyNamesKey, reg::kKeyRead, &key) != reg::kOk) return false;
  return ReadStringValue(key.get(), path, name);
}

std::uint32_t ResourceSize(const std::u16string& name) {
  // A four-letter name needs 12 + 5 * 2 = 22 bytes. The longest name that fits the 16-bit limit
  // has 32760 units (65534 bytes); a longer one yields 0, which both callers treat as no version
  // resource.
  const std::size_t size = sizeof(ResourceHeader) + (name.size() + 1) * sizeof(char16_t);
  return size > kMaxResourceBytes ? 0 : static_cast<std::uint32_t>(size);
}

class EmulatedSecurityCenter final : public SecurityCenter {
 public:
  Result InitializeThread() override { return kOk; }
  void UninitializeThread() override {}

  Result ConnectNamespace(const char16_t* name_space, WmiServices** services) override {
    // Counted before the arguments are checked, so refused calls count too.
    counts::Count(counts::kSecurityCenter);
    if (name_space == nullptr || services == nullptr) return kInvalidParameter;
    const std::u16string path = NamespaceKey(name_space);
    if (path.empty()) return kInvalidNamespace;
    auto* result = new (std::nothrow) Services;
    if (result == nullptr) return kOutOfMemory;
    // A namespace absent from the simulated machine gives the same result as an unknown name. The
    // caller gets no pointer in that case, so the object is deleted here.
    if (reg::OpenKey(reg::LocalMachine(), path.c_str(), reg::kKeyRead, &result->key) != reg::kOk) {
      delete result;
      return kInvalidNamespace;
    }
    *services = reinterpret_cast<WmiServices*>(result);
    return kOk;
  }

  Result ExecQuery(WmiServices* services, const char16_t* language, const char16_t* query, std::int32_t flags,
                   WmiEnumerator** enumerator) override {
    (void)flags;
    if (services == nullptr || language == nullptr || query == nullptr || enumerator == nullptr) {
      return kInvalidParameter;
    }
    if (!EqualsIgnoringAsciiCase(language, u"WQL")) return kInvalidQueryType;
    // SELECT * FROM <class>: every object of one class.
    const std::vector<std::u16string_view> words = SplitWords(query);
    if (words.size() != 4 || !EqualsIgnoringAsciiCase(words[0], u"SELECT") || words[1] != u"*" ||
        !EqualsIgnoringAsciiCase(words[2], u"FROM") || !IsClassName(words[3])) {
      return kInvalidQuery;
    }
    auto* result = new (std::nothrow) Enumerator;
    if (result == nullptr) return kOutOfMemory;
    const std::u16string class_name(words[3]);
    if (reg::OpenKey(reinterpret_cast<Services*>(services)->key.get(), class_name.c_str(), reg::kKeyRead,
                     &result->class_key) != reg::kOk) {
      delete result;
      return kInvalidClass;
    }
    *enumerator = reinterpret_cast<WmiEnumerator*>(result);
    return kOk;
  }

  Result Next(WmiEnumerator* enumerator, std::int32_t timeout, WmiObject** object,
              std::uint32_t* returned) override {
    (void)timeout;
    if (enumerator == nullptr || object == nullptr || returned == nullptr) return kInvalidParameter;
    *returned = 0;
    auto* walk = reinterpret_cast<Enumerator*>(enumerator);
    char16_t name[reg::kMaxKeyNameChars + 1];
    for (;;) {
      // Set again on every round, because EnumKey takes it by address and may leave the length of
      // the last name in it.
      std::uint32_t name_chars = reg::kMaxKeyNameChars + 1;
      const long status = reg::EnumKey(walk->class_key.get(), walk->next_index, name, &name_chars);
      // The end of the walk: *returned stays 0 and the index does not move.
      if (status == reg::kNoMoreItems) return kFalse;
      // Advanced before the status is looked at, so that a key that cannot be read is skipped
      // instead of being tried forever.
      ++walk->next_index;
      if (status != reg::kOk) continue;
      auto* result = new (std::nothrow) Object;
      if (result == nullptr) return kOutOfMemory;
      // A key removed since the walk started is simply not there any more.
      if (reg::OpenKey(walk->class_key.get(), name, reg::kKeyRead, &result->key) != reg::kOk) {
        delete result;
        continue;
      }
      *object = reinterpret_cast<WmiObject*>(result);
      *returned = 1;
      return kOk;
    }
  }

  PropertyRead GetPropertyText(WmiObject* object, const char16_t* name, std::u16string* text) override {
    if (object == nullptr || name == nullptr || *name == u'\0' || text == nullptr) {
      return PropertyRead::kUnavailable;
    }
    reg::Key key = reinterpret_cast<Object*>(object)->key.get();
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    // A missing value is unavailable, while one that exists with an unsuitable type is reported as
    // not text.
    if (reg::QueryValue(key, name, &type, nullptr, &size) != reg::kOk) return PropertyRead::kUnavailable;
    switch (type) {
      case reg::kTypeSz:
      case reg::kTypeExpandSz:
        return ReadStringValue(key, name, text) ? PropertyRead::kText : PropertyRead::kUnavailable;
      case reg::kTypeDword:
      case reg::kTypeQword: {
        // Starts at zero because a REG_DWORD fills only the first four bytes. On a little-endian
        // machine those are the low half: 00 10 06 00 reads as 397312 and becomes the text
        // "397312".
        std::uint64_t number = 0;
        std::uint32_t read_size = sizeof(number);
        // More than eight bytes cannot be a number of either type, so such data is refused rather
        // than cut. Fewer bytes are accepted, and the rest stay zero.
        if (size > sizeof(number) || reg::QueryValue(key, name, &type, &number, &read_size) != reg::kOk) {
          return PropertyRead::kNotText;
        }
        const std::string digits = std::to_string(number);
        // Decimal digits are ASCII, so each char widens to the same UTF-16 unit.
        text->assign(digits.begin(), digits.end());
        return PropertyRead::kText;
      }
      default:
        return PropertyRead::kNotText;
    }
  }

  void ReleaseObject(WmiObject* object) override {
    // The cast back to the allocated type matters: delete has to run the destructor of the key
    // inside.
    auto* target = reinterpret_cast<Object*>(object);
    if (target == nullptr) return;
    delete target;
  }

  void ReleaseEnumerator(WmiEnumerator* enumerator) override {
    auto* target = reinterpret_cast<Enumerator*>(enumerator);
    if (target == nullptr) return;
    delete target;
  }

  void ReleaseServices(WmiServices* services) override {
    auto* target = reinterpret_cast<Services*>(services);
    if (target == nullptr) return;
    delete target;
  }

  // Zero means no version resource, whether the path is unknown or the name is too long for one.
  std::uint32_t GetFileVersionInfoSize(const char16_t* path) override {
    std::u16string name;
    if (!ReadCompanyName(path, &name)) return 0;
    return ResourceSize(name);
  }

  bool GetFileVersionInfo(const char16_t* path, std::uint32_t size, void* data) override {
    if (data == nullptr) return false;
    std::u16string name;
    if (!ReadCompanyName(path, &name)) return false;
    // The name was read anew, so the size is computed again: a name that grew since
    // GetFileVersionInfoSize must not overrun the caller's buffer.
    const std::uint32_t needed = ResourceSize(name);
    if (needed == 0 || size < needed) return false;
    ResourceHeader header{};
    std::memcpy(header.magic, kResourceMagic, sizeof(kResourceMagic));
    // The bytes used, not the caller's size; otherwise spare room in the buffer would count
    // towards the name's length.
    header.size = needed;
    header.language = 0x0409;
    header.code_page = 0x04B0;
    auto* bytes = static_cast<unsigned char*>(data);
    // Copied bytewise because the caller's buffer need not be aligned for a ResourceHeader.
    std::memcpy(bytes, &header, sizeof(header));
    std::memcpy(bytes + sizeof(header), name.c_str(), (name.size() + 1) * sizeof(char16_t));
    return true;
  }

  bool VerQueryValue(const void* data, const char16_t* sub_block, const void** value,
                     std::uint32_t* length) override {
    if (data == nullptr || sub_block == nullptr || value == nullptr || length == nullptr) return false;
    ResourceHeader header{};
    std::memcpy(&header, data, sizeof(header));
    if (std::memcmp(header.magic, kResourceMagic, sizeof(kResourceMagic)) != 0) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::u16string_view query(sub_block);
    if (EqualsIgnoringAsciiCase(query, u"\\VarFileInfo\\Translation")) {
      *value = bytes + offsetof(ResourceHeader, language);
      *length = sizeof(header.language) + sizeof(header.code_page);
      return true;
    }
    if (EqualsIgnoringAsciiCase(query, u"\\StringFileInfo\\040904B0\\CompanyName")) {
      *value = bytes + sizeof(header);
      *length = static_cast<std::uint32_t>((header.size - sizeof(header)) / sizeof(char16_t));
      return true;
    }
    return false;
  }
};

}  // namespace

SecurityCenter& Platform() {
  // Built on the first call, which C++ makes safe between threads, and shared by all callers.
  static EmulatedSecurityCenter center;
  return center;
}

}  // namespace tvx::sc
