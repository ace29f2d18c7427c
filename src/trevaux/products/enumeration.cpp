#include "products/enumeration.h"

#include <tvx/build_settings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document/text.h"
#include "document/values.h"
#include "storage/settings.h"

namespace trevaux {
namespace {

constexpr char16_t kNamespaceVista[] = u"\\\\.\\root\\SecurityCenter2";
constexpr char16_t kNamespaceLegacy[] = u"\\\\.\\root\\SecurityCenter";
constexpr char16_t kQueryLanguage[] = u"WQL";
constexpr char16_t kProductQuery[] = u"SELECT * FROM AntiVirusProduct";
constexpr char16_t kInstanceProperty[] = u"instanceGuid";
constexpr char16_t kExecutableProperty[] = u"pathToSignedProductExe";
constexpr char16_t kNameProperty[] = u"displayName";
constexpr char16_t kMakerCompanyName[] = u"Vellmar Inc.";
constexpr char16_t kMakerShortName[] = u"Vellmar";
constexpr char16_t kClientProductName[] = u"Sentrova";

constexpr std::size_t kCompanyNameCapacity = 256;
constexpr char16_t kDefaultTranslationBlock[] = u"040904B0";
constexpr std::uint16_t kLanguageUsEnglish = 0x0409;

tvx::sc::SecurityCenter* g_center_for_testing = nullptr;

tvx::sc::SecurityCenter& Center() {
  return g_center_for_testing != nullptr ? *g_center_for_testing : tvx::sc::Platform();
}

bool Succeeded(tvx::sc::Result result) { return result >= 0; }

bool IsSkippedProduct(const std::u16string& instance) {
  const std::u16string folded = ToLowerCopy(instance);
  for (const char16_t* skipped : tvx::build::kSkippedProductIds) {
    if (folded == ToLowerCopy(skipped)) return true;
  }
  return false;
}

bool Contains(const std::u16string& text, const char16_t* part) {
  return text.find(part) != std::u16string::npos;
}

// Releases one enumerated object on every way out of its turn in the walk.
class ObjectHolder {
 public:
  ObjectHolder(tvx::sc::SecurityCenter& center, tvx::sc::WmiObject* object)
      : center_(center), object_(object) {}
  ~ObjectHolder() { center_.ReleaseObject(object_); }
  ObjectHolder(const ObjectHolder&) = delete;
  ObjectHolder& operator=(const ObjectHolder&) = delete;
  tvx::sc::WmiObject* get() const { return object_; }

 private:
  tvx::sc::SecurityCenter& center_;
  tvx::sc::WmiObject* object_;
};

enum class Verdict { kCount, kSkip, kEndWalk };

// One product of the walk as far as the verdicts need it: products that every
// verdict skips (a skipped instance, the maker's own company) are not kept.
struct SeenProduct {
  bool company_read = false;
  std::u16string company;
  tvx::sc::PropertyRead name_read = tvx::sc::PropertyRead::kUnavailable;
  std::u16string display_name;
};

// The products of one walk of the security center, in its order, up to where
// the walk ended for every verdict.
struct ProductWalk {
  std::vector<SeenProduct> products;
};

// Reads one product for every verdict, as each would read it; false when the
// walk ends here whatever the verdict.
bool ReadProduct(tvx::sc::SecurityCenter& center, tvx::sc::WmiObject* object,
                 std::vector<SeenProduct>* products) {
  using tvx::sc::PropertyRead;
  std::u16string instance;
  if (center.GetPropertyText(object, kInstanceProperty, &instance) != PropertyRead::kText) return false;
  if (IsSkippedProduct(instance)) return true;

  SeenProduct product;
  std::u16string executable;
  const PropertyRead executable_read = center.GetPropertyText(object, kExecutableProperty, &executable);
  // A value that is there but does not convert is an error of the walk, not
  // a missing path.
  if (executable_read == PropertyRead::kNotText) return false;
  if (executable_read == PropertyRead::kText) {
    char16_t company[kCompanyNameCapacity] = {};
    if (GetFileCompanyName(executable.c_str(), company, kCompanyNameCapacity)) {
      product.company_read = true;
      product.company = company;
      if (product.company == kMakerCompanyName) return true;
    }
  }
  product.name_read = center.GetPropertyText(object, kNameProperty, &product.display_name);
  products->push_back(std::move(product));
  return true;
}

void WalkProducts(tvx::sc::SecurityCenter& center, tvx::sc::WmiEnumerator* enumerator, ProductWalk* walk) {
  for (;;) {
    tvx::sc::WmiObject* next = nullptr;
    std::uint32_t returned = 0;
    const tvx::sc::Result status = center.Next(enumerator, tvx::sc::kInfiniteWait, &next, &returned);
    if (next == nullptr) break;
    ObjectHolder object(center, next);
    if (!Succeeded(status) || returned == 0) break;
    if (!ReadProduct(center, object.get(), &walk->products)) break;
  }
}

// Connects to the security center and walks its antivirus products.
ProductWalk ReadProducts() {
  tvx::sc::SecurityCenter& center = Center();
  const bool com_initialised = Succeeded(center.InitializeThread());
  ProductWalk walk;
  tvx::sc::WmiServices* services = nullptr;
  tvx::sc::WmiEnumerator* enumerator = nullptr;
  try {
    if (IsTrue(os_support_WSC()) && Succeeded(ConnectSecurityCenter(&services)) && services != nullptr &&
        Succeeded(center.ExecQuery(services, kQueryLanguage, kProductQuery,
                                   tvx::sc::kQueryForwardOnlyImmediate, &enumerator)) &&
        enumerator != nullptr) {
      WalkProducts(center, enumerator, &walk);
    }
  } catch (...) {
    // An error inside the walk ends it; what was read so far stands.
  }
  if (enumerator != nullptr) center.ReleaseEnumerator(enumerator);
  if (services != nullptr) center.ReleaseServices(services);
  if (com_initialised) center.UninitializeThread();
  return walk;
}

Verdict JudgeProduct(const SeenProduct& product, bool exclude_vellmar) {
  if (exclude_vellmar && product.company_read &&
      product.company.find(kMakerShortName) != std::u16string::npos) {
    return Verdict::kSkip;
  }
  if (product.name_read != tvx::sc::PropertyRead::kText) return Verdict::kEndWalk;
  if (Contains(product.display_name, kClientProductName)) return Verdict::kSkip;
  return Verdict::kCount;
}

// The products cannot change in a way the module could tell apart within
// one exported call: the call's conflict checks share one walk, which goes
// when the call ends.
bool call_open = false;
std::optional<ProductWalk> walk_of_call;

char16_t* CopyToHeap(const std::u16string& text) {
  auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return copy;
}

// The language and code page block of the version resource's strings.
std::u16string TranslationBlock(tvx::sc::SecurityCenter& center, const void* resource) {
  const void* value = nullptr;
  std::uint32_t length = 0;
  if (!center.VerQueryValue(resource, u"\\VarFileInfo\\Translation", &value, &length) || value == nullptr) {
    return kDefaultTranslationBlock;
  }
  const std::size_t entries = length / (2 * sizeof(std::uint16_t));
  if (entries == 0) return kDefaultTranslationBlock;
  const auto* bytes = static_cast<const unsigned char*>(value);
  std::uint16_t chosen[2] = {};
  std::memcpy(chosen, bytes, sizeof(chosen));
  for (std::size_t i = 0; i < entries; ++i) {
    std::uint16_t entry[2] = {};
    std::memcpy(entry, bytes + i * sizeof(entry), sizeof(entry));
    if (entry[0] == kLanguageUsEnglish) {
      chosen[0] = entry[0];
      chosen[1] = entry[1];
      break;
    }
  }
  return FormatText("%04x%04x", static_cast<unsigned>(chosen[0]), static_cast<unsigned>(chosen[1]));
}

}  // namespace

void SetSecurityCenterForTesting(tvx::sc::SecurityCenter* center) { g_center_for_testing = center; }

tvx::sc::Result ConnectSecurityCenter(tvx::sc::WmiServices** services) {
  const char16_t* name_space = IsTrue(os_is_windows_Vista()) ? kNamespaceVista : kNamespaceLegacy;
  return Center().ConnectNamespace(name_space, services);
}

bool GetFileCompanyName(const char16_t* path, char16_t* buffer, std::size_t capacity) {
  if (path == nullptr || buffer == nullptr || capacity == 0) return false;
  try {
    tvx::sc::SecurityCenter& center = Center();
    const std::uint32_t size = center.GetFileVersionInfoSize(path);
    if (size == 0) return false;
    std::vector<unsigned char> resource(size);
    if (!center.GetFileVersionInfo(path, size, resource.data())) return false;

    const std::u16string query =
        u"\\StringFileInfo\\" + TranslationBlock(center, resource.data()) + u"\\CompanyName";
    const void* value = nullptr;
    std::uint32_t length = 0;
    if (!center.VerQueryValue(resource.data(), query.c_str(), &value, &length) || value == nullptr)
      return false;

    // A longer name is cut to the buffer; the terminator always fits.
    const auto* name = static_cast<const char16_t*>(value);
    std::size_t copied = 0;
    while (copied < length && copied + 1 < capacity && name[copied] != u'\0') {
      buffer[copied] = name[copied];
      ++copied;
    }
    buffer[copied] = u'\0';
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void BeginProductsOfCall() {
  call_open = true;
  walk_of_call.reset();
}

void EndProductsOfCall() {
  call_open = false;
  walk_of_call.reset();
}

std::int32_t Enum3rdPartProgram(char16_t** names, bool bExcludeVellmar) {
  std::u16string list;
  std::int32_t count = 0;
  try {
    std::optional<ProductWalk> own_walk;
    if (!call_open) {
      own_walk = ReadProducts();
    } else if (!walk_of_call) {
      walk_of_call = ReadProducts();
    }
    const ProductWalk& walk = call_open ? *walk_of_call : *own_walk;
    for (const SeenProduct& product : walk.products) {
      const Verdict verdict = JudgeProduct(product, bExcludeVellmar);
      if (verdict == Verdict::kEndWalk) break;
      if (verdict == Verdict::kSkip) continue;
      // Name and separator go in together, so that the list and the count
      // agree even when memory runs out in between.
      list.append(product.display_name + u"\r\n");
      ++count;
    }
  } catch (...) {
    // Without memory the walk ends; what was accepted so far stands.
  }
  if (names != nullptr && !list.empty()) {
    if (char16_t* copy = CopyToHeap(list)) *names = copy;
  }
  return count;
}

}  // namespace trevaux
