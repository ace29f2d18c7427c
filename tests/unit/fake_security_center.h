// An in-memory security center: a list of products with their properties and
// a table of version resources, with counters that show what the caller
// asked for and whether it released everything.
#pragma once

#include <tvx/security_center.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace tvx::test {

// Answers the security center interface from public lists that a test fills in beforehand. A
// caller goes from InitializeThread through ConnectNamespace and ExecQuery to repeated Next and
// GetPropertyText; what it takes and gives back is counted, and AllReleased compares the two
// sides. The handles are addresses of members or of a small heap cell under the interface's
// pointer types, meant only to be passed back. The version-resource calls need no connection and
// look files up by path.
struct FakeProperty {
  enum Kind { kMissing, kNull, kText } kind = kMissing;
  std::u16string text;
};

inline FakeProperty Text(std::u16string text) { return {FakeProperty::kText, std::move(text)}; }
// A missing property is reported as unavailable, a null one as not text; the two must stay apart
// because the enumeration goes on after a missing path but stops at a null one.
inline FakeProperty Missing() { return {}; }
inline FakeProperty Null() { return {FakeProperty::kNull, {}}; }

struct FakeProduct {
  FakeProperty instance_guid;
  FakeProperty path;
  FakeProperty display_name;
};

struct FakeResource {
  // Raw "\VarFileInfo\Translation" words (language, code page, ...); none
  // when the resource has no translation table.
  std::optional<std::vector<std::uint16_t>> translation;
  // "CompanyName" by the exact block text the caller must ask for.
  std::map<std::u16string, std::u16string> company_by_block;
};

class FakeSecurityCenter final : public tvx::sc::SecurityCenter {
 public:
  std::vector<FakeProduct> products;
  std::map<std::u16string, FakeResource> resources;
  tvx::sc::Result initialize_result = tvx::sc::kOk;
  tvx::sc::Result connect_result = tvx::sc::kOk;
  tvx::sc::Result query_result = tvx::sc::kOk;
  int fail_next_at = -1;          // index of the object whose Next fails
  int throw_reading_object = -1;  // index of the object whose property read throws

  int initialised = 0;
  int uninitialised = 0;
  int connects = 0;
  int objects_taken = 0;
  int objects_released = 0;
  int enumerators_released = 0;
  int services_released = 0;
  std::u16string connected_namespace;
  std::u16string query_language;
  std::u16string query;
  std::int32_t query_flags = 0;

  // Thread set-up has to be undone only where its result is not negative: after a failed one,
  // uninitialised must stay 0. Services and enumerators are measured against the successful calls,
  // since a refused one hands out nothing to release.
  bool AllReleased() const {
    return objects_taken == objects_released && enumerators_released == queries_run_ &&
           services_released == connections_ && uninitialised == (initialize_result >= 0 ? initialised : 0);
  }

  tvx::sc::Result InitializeThread() override {
    ++initialised;
    return initialize_result;
  }
  void UninitializeThread() override { ++uninitialised; }

  tvx::sc::Result ConnectNamespace(const char16_t* name_space, tvx::sc::WmiServices** services) override {
    ++connects;
    connected_namespace = name_space;
    if (connect_result < 0) return connect_result;
    ++connections_;
    *services = reinterpret_cast<tvx::sc::WmiServices*>(&services_token_);
    return connect_result;
  }

  tvx::sc::Result ExecQuery(tvx::sc::WmiServices* services, const char16_t* language, const char16_t* text,
                            std::int32_t flags, tvx::sc::WmiEnumerator** enumerator) override {
    if (services != reinterpret_cast<tvx::sc::WmiServices*>(&services_token_))
      return tvx::sc::kInvalidParameter;
    query_language = language;
    query = text;
    query_flags = flags;
    if (query_result < 0) return query_result;
    ++queries_run_;
    // The enumerator handle is the address of this one index, so a second query restarts any walk
    // still open.
    next_index_ = 0;
    *enumerator = reinterpret_cast<tvx::sc::WmiEnumerator*>(&next_index_);
    return query_result;
  }

  tvx::sc::Result Next(tvx::sc::WmiEnumerator* enumerator, std::int32_t timeout, tvx::sc::WmiObject** object,
                       std::uint32_t* returned) override {
    if (enumerator != reinterpret_cast<tvx::sc::WmiEnumerator*>(&next_index_) ||
        timeout != tvx::sc::kInfiniteWait) {
      return tvx::sc::kInvalidParameter;
    }
    *returned = 0;
    if (static_cast<int>(next_index_) == fail_next_at)
      return static_cast<tvx::sc::Result>(0x80041001u);  // WBEM_E_FAILED
    if (next_index_ >= products.size()) return tvx::sc::kFalse;
    *object = reinterpret_cast<tvx::sc::WmiObject*>(new std::size_t(next_index_++));
    *returned = 1;
    // Each object is its own heap cell holding its index; the caller owns it until ReleaseObject
    // deletes it as the same type.
    ++objects_taken;
    return tvx::sc::kOk;
  }

  tvx::sc::PropertyRead GetPropertyText(tvx::sc::WmiObject* object, const char16_t* name,
                                        std::u16string* text) override {
    const std::size_t index = *reinterpret_cast<std::size_t*>(object);
    // Thrown before the property name is looked at, so any read of that object fails while the
    // caller still holds it.
    if (static_cast<int>(index) == throw_reading_object) throw std::bad_alloc();
    const FakeProduct& product = products[index];
    const std::u16string property(name);
    const FakeProperty* value = property == u"instanceGuid"             ? &product.instance_guid
                                : property == u"pathToSignedProductExe" ? &product.path
                                : property == u"displayName"            ? &product.display_name
                                                                        : nullptr;
    if (value == nullptr || value->kind == FakeProperty::kMissing) return tvx::sc::PropertyRead::kUnavailable;
    if (value->kind == FakeProperty::kNull) return tvx::sc::PropertyRead::kNotText;
    *text = value->text;
    return tvx::sc::PropertyRead::kText;
  }

  void ReleaseObject(tvx::sc::WmiObject* object) override {
    ++objects_released;
    delete reinterpret_cast<std::size_t*>(object);
  }
  void ReleaseEnumerator(tvx::sc::WmiEnumerator*) override { ++enumerators_released; }
  void ReleaseServices(tvx::sc::WmiServices*) override { ++services_released; }

  // The version data is nothing but a pointer to the table entry, so its size is that of a
  // pointer; 0 says that the file has no resource.
  std::uint32_t GetFileVersionInfoSize(const char16_t* path) override {
    return resources.count(path) != 0 ? sizeof(const FakeResource*) : 0;
  }
  bool GetFileVersionInfo(const char16_t* path, std::uint32_t size, void* data) override {
    const auto found = resources.find(path);
    if (found == resources.end() || size < sizeof(const FakeResource*)) return false;
    const FakeResource* resource = &found->second;
    // Copied bytewise, since the caller's buffer need not be aligned for a pointer. The pointer
    // stays good as long as the entry remains in resources.
    std::memcpy(data, &resource, sizeof(resource));
    return true;
  }
  bool VerQueryValue(const void* data, const char16_t* sub_block, const void** value,
                     std::uint32_t* length) override {
    const FakeResource* resource = nullptr;
    std::memcpy(&resource, data, sizeof(resource));
    const std::u16string query_text(sub_block);
    if (query_text == u"\\VarFileInfo\\Translation") {
      // No table is a failed query; an empty table succeeds with length 0. The length is in bytes,
      // so one pair of words gives 4.
      if (!resource->translation) return false;
      *value = resource->translation->data();
      *length = static_cast<std::uint32_t>(resource->translation->size() * sizeof(std::uint16_t));
      return true;
    }
    const std::u16string prefix = u"\\StringFileInfo\\";
    const std::u16string suffix = u"\\CompanyName";
    // The length test keeps the subtraction below from wrapping when prefix and suffix overlap, as
    // in \StringFileInfo\CompanyName, where they share a backslash.
    if (query_text.rfind(prefix, 0) != 0 || query_text.size() < prefix.size() + suffix.size() ||
        query_text.compare(query_text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    const std::u16string block =
        query_text.substr(prefix.size(), query_text.size() - prefix.size() - suffix.size());
    // From \StringFileInfo\040904b0\CompanyName the block is 040904b0, matched with letter case.
    // The length returned counts characters with the terminator: Vellmar Inc. gives 13.
    const auto found = resource->company_by_block.find(block);
    if (found == resource->company_by_block.end()) return false;
    *value = found->second.c_str();
    *length = static_cast<std::uint32_t>(found->second.size() + 1);
    return true;
  }

 private:
  int services_token_ = 0;
  std::size_t next_index_ = 0;
  // Counts successful connections, while connects also counts refused ones.
  int connections_ = 0;
  int queries_run_ = 0;
};

// A version resource with the one translation US English / Unicode.
inline FakeResource CompanyResource(std::u16string company) {
  FakeResource resource;
  resource.translation = std::vector<std::uint16_t>{0x0409, 0x04B0};
  // The key is in lower case because it has to equal the text a caller builds from the two words
  // above.
  resource.company_by_block[u"040904b0"] = std::move(company);
  return resource;
}

}  // namespace tvx::test
