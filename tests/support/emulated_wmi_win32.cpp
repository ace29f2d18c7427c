/*
 * Replaces WMI inside the test process, so that client code which creates the WMI locator through
 * COM reads products chosen by a test. ServeProducts registers a class factory for the locator;
 * from there control runs through Locator, Services and Enumerator to one Object for each product.
 * The first two ask a ProductSource for their answers, either the registry-backed one behind
 * EmulationKeys or the in-memory TableSource. The source is held by reference along that chain, so
 * it has to outlive the registration and every locator or namespace object a client still holds.
 * The registration itself is one global, replaced by each call.
 */
#include "support/emulated_wmi_win32.h"

#include <tvx/registry.h>
#include <tvx/security_center.h>

#include <algorithm>
#include <cwctype>
#include <new>
#include <stdexcept>
#include <utility>

namespace tvx::test::wmi {
namespace {

// The sizes are compared first because std::equal takes its length from a alone and would read
// past the end of a shorter b. Case is folded one UTF-16 unit at a time.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towupper(x) == std::towupper(y);
         });
}

// A null BSTR counts as an empty string by COM convention. The length comes from the BSTR's own
// prefix, not from a search for a terminator, so embedded nulls stay part of the view. The view
// borrows the caller's memory.
std::wstring_view View(const BSTR text) {
  return text == nullptr ? std::wstring_view() : std::wstring_view(text, ::SysStringLen(text));
}

// Reference counting and QueryInterface for one interface and IUnknown.
template <typename Interface>
class ComObject : public Interface {
 public:
  // Release deletes through a ComObject pointer, so the destructor has to be virtual for the
  // members of the derived class to be destroyed.
  virtual ~ComObject() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Both ids give the same pointer, which keeps COM's identity rule: asking an object for
    // IUnknown yields one address every time.
    if (id == __uuidof(IUnknown) || id == __uuidof(Interface)) {
      *out = static_cast<Interface*>(this);
      // The pointer handed out carries its own reference, which the caller gives back with
      // Release.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(::InterlockedIncrement(&references_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is taken from the decrement's result and not read again from the member: another
    // thread may change it in between, and after the delete the member no longer exists.
    const LONG left = ::InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 private:
  // A new object already holds the reference of whoever created it. That is why the methods below
  // store a fresh object in an out parameter without calling AddRef.
  LONG references_ = 1;
};

// Turns a property into a VARIANT the caller owns and frees with VariantClear. The type tag is
// written after the value is in place, so a failure on the way leaves the variant VT_EMPTY with
// nothing to free.
HRESULT FillVariant(const Property& property, VARIANT* out) {
  ::VariantInit(out);
  // An array property is handed out with no elements; only its type is reproduced. Masking off
  // VT_ARRAY gives the element type, so VT_ARRAY | VT_UI1 makes a vector of VT_UI1 with length 0.
  if ((property.type & VT_ARRAY) != 0) {
    SAFEARRAY* array = ::SafeArrayCreateVector(static_cast<VARTYPE>(property.type & ~VT_ARRAY), 0, 0);
    if (array == nullptr) return E_OUTOFMEMORY;
    out->vt = property.type;
    out->parray = array;
    return S_OK;
  }
  switch (property.type) {
    case VT_BSTR:
      // The explicit length keeps embedded nulls, and an empty text still gives an allocated BSTR,
      // so a null result can only mean that memory ran out.
      out->bstrVal = ::SysAllocStringLen(property.text.data(), static_cast<UINT>(property.text.size()));
      if (out->bstrVal == nullptr) return E_OUTOFMEMORY;
      break;
    case VT_I4:
      // Only the low 32 bits are kept and read as signed: the number 0xFFFFFFFF comes out as -1.
      out->lVal = static_cast<LONG>(property.number);
      break;
    case VT_UI4:
      out->ulVal = static_cast<ULONG>(property.number);
      break;
    case VT_I8:
      out->llVal = static_cast<LONGLONG>(property.number);
      break;
    case VT_UI8:
      out->ullVal = property.number;
      break;
    case VT_NULL:
    case VT_EMPTY:
      break;
    default:
      // The variant stays VT_EMPTY here, and Object::Get passes the error on to its caller.
      return Wbem(WBEM_E_TYPE_MISMATCH);
  }
  out->vt = property.type;
  return S_OK;
}

// One product as WMI presents it, read property by property through Get. It owns its copy of the
// product, so it stays usable after the enumerator that made it is released.
class Object final : public ComObject<IWbemClassObject> {
 public:
  explicit Object(Product product) : product_(std::move(product)) {}

  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    if (name == nullptr) return Wbem(WBEM_E_INVALID_PARAMETER);
    for (const Property& property : product_.properties) {
      // Names match without regard to case, as in WMI. When a product lists a name twice, the
      // first entry wins.
      if (!EqualsNoCase(property.name, name)) continue;
      // Each of the three outputs is optional; a caller that passes null for all of them only
      // learns whether the property exists.
      if (value != nullptr) {
        const HRESULT filled = FillVariant(property, value);
        if (FAILED(filled)) return filled;
      }
      if (type != nullptr) *type = property.type == VT_BSTR ? CIM_STRING : CIM_UINT32;
      if (flavor != nullptr) *flavor = WBEM_FLAVOR_ORIGIN_LOCAL;
      return WBEM_S_NO_ERROR;
    }
    // The outputs are left untouched for an unknown name, so a caller must look at the result
    // before it reads the variant.
    return Wbem(WBEM_E_NOT_FOUND);
  }

  // Nothing else of an object is asked for.
  HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE EndEnumeration() override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject**) override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject*) override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG) override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return Wbem(WBEM_E_NOT_SUPPORTED); }

 private:
  Product product_;
};

// A forward-only walk over the answer of one query.
class Enumerator final : public ComObject<IEnumWbemClassObject> {
 public:
  explicit Enumerator(Answer answer) : answer_(std::move(answer)) {}

  // Fills objects with up to count products and moves the position past them. The timeout is
  // ignored because the whole answer is already in memory. Whatever the result, *returned says how
  // many entries were filled, and the caller has to release each of them.
  HRESULT STDMETHODCALLTYPE Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
    if (objects == nullptr || returned == nullptr) return Wbem(WBEM_E_INVALID_PARAMETER);
    *returned = 0;
    while (*returned < count) {
      // A planned stop is tested before the normal end, so it also takes effect when it falls
      // right after the last product. With three products, stop_after 1 and count 10, the first
      // call returns one object together with the stop code; the position no longer moves, so
      // later calls return the stop code with no objects. A stop_after beyond the number of
      // products is never reached.
      if (next_ == answer_.stop_after) return answer_.stop;
      // This is a success code: the products ran out before count was reached, and those already
      // stored in this call are valid.
      if (next_ == answer_.products.size()) return WBEM_S_FALSE;
      auto* object = new (std::nothrow) Object(answer_.products[next_]);
      if (object == nullptr) return Wbem(WBEM_E_OUT_OF_MEMORY);
      objects[(*returned)++] = object;
      ++next_;
    }
    return WBEM_S_NO_ERROR;
  }

  // A forward-only enumeration cannot go back.
  HRESULT STDMETHODCALLTYPE Reset() override { return Wbem(WBEM_E_INVALID_OPERATION); }
  HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject**) override { return Wbem(WBEM_E_INVALID_OPERATION); }
  HRESULT STDMETHODCALLTYPE Skip(LONG, ULONG) override { return Wbem(WBEM_E_NOT_SUPPORTED); }

 private:
  Answer answer_;
  // Index of the next product to hand out; it only grows, and it is also what stop_after is
  // measured against.
  std::size_t next_ = 0;
};

// A connected namespace. It remembers the path it was opened with and passes it to the source with
// every query, so the source needs no state for each connection.
class Services final : public ComObject<IWbemServices> {
 public:
  Services(ProductSource& source, std::wstring name_space)
      : source_(source), name_space_(std::move(name_space)) {}

  // Runs the query to its end at once and wraps the complete answer in an enumerator; the flags
  // and the context are ignored.
  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR language, const BSTR query, LONG, IWbemContext*,
                                      IEnumWbemClassObject** out) override {
    if (out == nullptr) return Wbem(WBEM_E_INVALID_PARAMETER);
    *out = nullptr;
    // A C++ exception must not cross a COM method, so running out of memory in the source or in
    // the allocation becomes a WMI error code.
    try {
      Answer answer = source_.Query(name_space_, View(language), View(query));
      // A query that fails as a whole is reported here and makes no enumerator. A failure partway
      // through the results is carried by the answer's stop code instead and appears in
      // Enumerator::Next.
      if (FAILED(answer.query)) return answer.query;
      *out = new Enumerator(std::move(answer));
      return WBEM_S_NO_ERROR;
    } catch (const std::bad_alloc&) {
      return Wbem(WBEM_E_OUT_OF_MEMORY);
    }
  }

  // Nothing else of a namespace is asked for.
  HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                                          IWbemCallResult**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink*) override { return Wbem(WBEM_E_NOT_SUPPORTED); }
  HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG, IWbemObjectSink**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                                      IWbemCallResult**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, LONG, IWbemContext*,
                                            IEnumWbemClassObject**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*,
                                             IWbemObjectSink*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR, LONG, IWbemContext*,
                                               IEnumWbemClassObject**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*,
                                                    IWbemObjectSink*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                           IWbemObjectSink*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                                  IEnumWbemClassObject**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                                       IWbemObjectSink*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                       IWbemClassObject**, IWbemCallResult**) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                            IWbemObjectSink*) override {
    return Wbem(WBEM_E_NOT_SUPPORTED);
  }

 private:
  ProductSource& source_;
  std::wstring name_space_;
};

// The entry point a client creates through COM. It holds no connection of its own, so one locator
// can connect to several namespaces.
class Locator final : public ComObject<IWbemLocator> {
 public:
  explicit Locator(ProductSource& source) : source_(source) {}

  // Only the namespace path matters: user, password, locale, flags, authority and context are
  // accepted and ignored.
  HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR name_space, const BSTR, const BSTR, const BSTR, LONG,
                                          const BSTR, IWbemContext*, IWbemServices** out) override {
    if (out == nullptr) return Wbem(WBEM_E_INVALID_PARAMETER);
    *out = nullptr;
    try {
      const std::wstring path(View(name_space));
      const HRESULT connected = source_.Connect(path);
      // The source's own code reaches the client unchanged, which lets a test choose how a
      // connection fails; *out is null by then.
      if (FAILED(connected)) return connected;
      *out = new Services(source_, path);
      return WBEM_S_NO_ERROR;
    } catch (const std::bad_alloc&) {
      return Wbem(WBEM_E_OUT_OF_MEMORY);
    }
  }

 private:
  ProductSource& source_;
};

// The object COM keeps for the locator's class id; each creation request gets a new Locator on the
// same source.
class LocatorFactory final : public ComObject<IClassFactory> {
 public:
  explicit LocatorFactory(ProductSource& source) : source_(source) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Aggregation needs an object that forwards its IUnknown to an outer one, which ComObject does
    // not do.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* locator = new (std::nothrow) Locator(source_);
    if (locator == nullptr) return E_OUTOFMEMORY;
    const HRESULT result = locator->QueryInterface(id, out);
    // Drops the creation reference. When QueryInterface succeeded the count went from 1 to 2 and
    // is now 1, held by the caller; when it failed the count falls from 1 to 0 and the locator is
    // deleted.
    locator->Release();
    return result;
  }
  // The factory is part of the running program, so there is no server module to keep loaded.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  ProductSource& source_;
};

// ---- The emulation keys --------------------------------------------------------

constexpr char16_t kEmulationKey[] = u"SOFTWARE\\Trevaux\\Emulation";

// No conversion takes place: on Windows wchar_t is a 16-bit UTF-16 unit like char16_t, so the same
// buffer is viewed under the type the registry functions take. The result is valid only as long as
// text is.
const char16_t* Narrow(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

// The emulation key of a security-center namespace ("\\.\root\<name>" or
// "root\<name>"), empty for any other.
std::u16string NamespaceKey(std::wstring_view path) {
  // For "\\.\root\SecurityCenter2" this drops the four characters of "\\.\", the next step drops
  // the five of "root\", and "SecurityCenter2" is left to compare.
  if (path.size() >= 4 && path.substr(0, 4) == L"\\\\.\\") path.remove_prefix(4);
  if (path.size() < 5 || !EqualsNoCase(path.substr(0, 5), L"root\\")) return {};
  path.remove_prefix(5);
  // The key is built from the known spelling, not from the caller's. A deeper path such as
  // "root\SecurityCenter2\x" matches neither name and gives an empty result.
  for (const wchar_t* known : {L"SecurityCenter2", L"SecurityCenter"}) {
    if (EqualsNoCase(path, known)) return std::u16string(kEmulationKey) + u"\\" + Narrow(known);
  }
  return {};
}

bool IsBlank(wchar_t unit) { return unit == L' ' || unit == L'\t' || unit == L'\r' || unit == L'\n'; }

// The class of "SELECT * FROM <class>", empty for any other query.
std::wstring QueriedClass(std::wstring_view query) {
  // The query is split at runs of blanks, so extra spaces and line breaks do not matter. "select
  // * from AntiVirusProduct" gives four words and is accepted; adding a WHERE clause gives more
  // than four and is refused.
  std::vector<std::wstring_view> words;
  std::size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && IsBlank(query[i])) ++i;
    const std::size_t start = i;
    while (i < query.size() && !IsBlank(query[i])) ++i;
    if (i > start) words.push_back(query.substr(start, i - start));
  }
  if (words.size() != 4 || !EqualsNoCase(words[0], L"SELECT") || words[1] != L"*" ||
      !EqualsNoCase(words[2], L"FROM")) {
    return {};
  }
  // The class name becomes part of a registry path in EmulationKeySource::Query. Allowing only
  // ASCII letters, digits and underscores keeps out a backslash, which would reach a key further
  // down.
  const bool name = !words[3].empty() && std::all_of(words[3].begin(), words[3].end(), [](wchar_t unit) {
    return (unit >= L'a' && unit <= L'z') || (unit >= L'A' && unit <= L'Z') ||
           (unit >= L'0' && unit <= L'9') || unit == L'_';
  });
  return name ? std::wstring(words[3]) : std::wstring();
}

// A registry value as the property the stand-in makes of it.
Property PropertyOfValue(std::u16string_view name, std::uint32_t type,
                         const std::vector<unsigned char>& data) {
  Property property;
  property.name.assign(name.begin(), name.end());
  switch (type) {
    case reg::kTypeSz:
    case reg::kTypeExpandSz: {
      // Counts whole UTF-16 units, so an odd last byte is dropped: 7 bytes make 3 units.
      std::u16string text(data.size() / sizeof(char16_t), u'\0');
      std::copy_n(data.begin(), text.size() * sizeof(char16_t),
                  reinterpret_cast<unsigned char*>(text.data()));
      // The text ends at its first null, since registry strings are usually stored with their
      // terminator. Without a null, find returns npos and min keeps the full length.
      text.resize(std::min(text.size(), text.find(u'\0')));
      property.text.assign(text.begin(), text.end());
      // The type is not set on this path; the property keeps the one it was constructed with.
      return property;
    }
    case reg::kTypeDword:
    case reg::kTypeQword:
      if (data.size() <= sizeof(std::uint64_t)) {
        // The bytes are put together with the lowest first, as the registry stores numbers on
        // Windows: 10 10 06 00 in hexadecimal gives 0x00061010, which is 397328. Data shorter than
        // the type's full width is accepted, with the missing high bytes as zero.
        for (std::size_t i = 0; i < data.size(); ++i) property.number |= std::uint64_t{data[i]} << (8 * i);
        // The size of the number decides the variant type, not the registry type: a QWORD of 5
        // becomes VT_UI4, and 0x100000000 is the first value to become VT_UI8.
        property.type = property.number > 0xFFFFFFFFu ? VT_UI8 : VT_UI4;
        return property;
      }
      // A number stored in more than 8 bytes does not fit and is treated like the unknown types
      // below.
      break;
    case reg::kTypeNone:
      property.type = VT_NULL;
      return property;
    default:
      break;
  }
  // Any other value becomes a byte array whose content is not kept; FillVariant hands it out
  // empty. A test can use this to give a property a type the client does not expect.
  property.type = VT_ARRAY | VT_UI1;
  return property;
}

// Every value of the key becomes one property, in the order of enumeration. The key stays the
// caller's to close.
Product ReadProduct(reg::Key key) {
  Product product;
  reg::ValueIterator values(key);
  while (values.Next())
    product.properties.push_back(PropertyOfValue(values.Name(), values.Type(), values.Data()));
  return product;
}

// Serves products from the registry. It keeps nothing between calls, so a change to the keys shows
// in the next connection or query.
class EmulationKeySource final : public ProductSource {
 public:
  HRESULT Connect(std::wstring_view name_space) override {
    const std::u16string path = NamespaceKey(name_space);
    reg::ScopedKey key;
    // The key is opened only to prove that it exists; Query builds the path again and opens what
    // it needs. An empty path is sorted out first, so OpenKey is not asked about a namespace that
    // is not emulated.
    if (path.empty() || reg::OpenKey(reg::LocalMachine(), path.c_str(), reg::kKeyRead, &key) != reg::kOk) {
      return Wbem(WBEM_E_INVALID_NAMESPACE);
    }
    return WBEM_S_NO_ERROR;
  }

  // Each subkey of the class key is one product. The checks run from language to query form to
  // class, and the first that fails decides the error. A class key without subkeys is not an
  // error: the answer just holds no products.
  Answer Query(std::wstring_view name_space, std::wstring_view language, std::wstring_view query) override {
    Answer answer;
    const std::wstring class_name = QueriedClass(query);
    reg::ScopedKey class_key;
    if (!EqualsNoCase(language, L"WQL")) {
      answer.query = Wbem(WBEM_E_INVALID_QUERY_TYPE);
    } else if (class_name.empty()) {
      answer.query = Wbem(WBEM_E_INVALID_QUERY);
    } else if (reg::OpenKey(reg::LocalMachine(),
                            (NamespaceKey(name_space) + u"\\" + Narrow(class_name.c_str())).c_str(),
                            reg::kKeyRead, &class_key) != reg::kOk) {
      // A namespace removed since it was connected has no classes left.
      answer.query = Wbem(WBEM_E_INVALID_CLASS);
    } else {
      reg::SubkeyIterator objects(class_key.get());
      while (objects.Next()) {
        // OpenKey needs a null-terminated name, so the iterator's current name is copied into a
        // string of its own.
        const std::u16string name(objects.Name());
        reg::ScopedKey object;
        // A subkey that cannot be opened, for instance because it was deleted after being listed,
        // is left out and the rest are still served.
        if (reg::OpenKey(class_key.get(), name.c_str(), reg::kKeyRead, &object) != reg::kOk) continue;
        answer.products.push_back(ReadProduct(object.get()));
      }
    }
    return answer;
  }
};

// What is needed to undo a registration. A null factory means that none is active, and the cookie
// has a meaning only while factory is set.
struct Registration {
  // Holds the reference from the factory's creation; COM takes its own when the factory is
  // registered.
  IClassFactory* factory = nullptr;
  DWORD cookie = 0;
};
Registration registration;

}  // namespace

// The source is a function-local static, made on first use and alive until the process exits, so
// the references the COM objects hold to it stay valid for the whole run.
ProductSource& EmulationKeys() {
  static EmulationKeySource source;
  return source;
}

HRESULT TableSource::Connect(std::wstring_view name_space) {
  // Counted before the lookup, so attempts that fail are included.
  ++connects;
  for (const Namespace& entry : namespaces) {
    // The first entry with this path decides, and its code may be a failure: a namespace can be
    // listed and still refuse the connection.
    if (EqualsNoCase(entry.path, name_space)) return entry.connect;
  }
  return Wbem(WBEM_E_INVALID_NAMESPACE);
}

// Language and query text are ignored, so every query of a namespace gets the same answer.
Answer TableSource::Query(std::wstring_view name_space, std::wstring_view, std::wstring_view) {
  ++queries;
  // Planned failures come before the table is looked at and are used up one by one: with
  // failing_queries at 2, the first two queries fail with query_failure and the third gets the
  // real answer. All three are counted in queries.
  if (failing_queries > 0) {
    --failing_queries;
    Answer failed;
    failed.query = query_failure;
    return failed;
  }
  for (const Namespace& entry : namespaces) {
    // The answer is returned as a copy, because the enumerator takes its answer over by move and
    // the table has to serve later queries too.
    if (EqualsNoCase(entry.path, name_space)) return entry.answer;
  }
  Answer none;
  none.query = Wbem(WBEM_E_INVALID_NAMESPACE);
  return none;
}

// Switches the process to another source, or back to none when source is null. COM has to be
// initialised on the calling thread, and the source has to stay alive until it is replaced and its
// clients are gone.
void ServeProducts(ProductSource* source) {
  // The client code keeps a connection between calls. It is closed before the switch, as it would
  // otherwise go on answering from the previous source.
  tvx::sc::Platform().CloseKeptConnection();
  if (registration.factory != nullptr) {
    ::CoRevokeClassObject(registration.cookie);
    // Revoking gives up COM's reference and this call gives up ours; the factory is deleted when
    // the last one goes.
    registration.factory->Release();
    // Cleared before anything new is tried, so a failed registration below leaves a state in which
    // the next call does not revoke the old cookie again.
    registration = Registration{};
  }
  if (source == nullptr) return;
  auto* factory = new LocatorFactory(*source);
  // COM looks at the class objects registered in the process before it loads the system's WMI
  // locator, so an ordinary CoCreateInstance in the client reaches this factory.
  // REGCLS_MULTIPLEUSE lets one registration serve any number of creations.
  const HRESULT registered = ::CoRegisterClassObject(CLSID_WbemLocator, factory, CLSCTX_INPROC_SERVER,
                                                     REGCLS_MULTIPLEUSE, &registration.cookie);
  // COM holds no reference after a failure, so this Release deletes the factory. The global's
  // factory is still null, which keeps the state at "nothing registered".
  if (FAILED(registered)) {
    factory->Release();
    throw std::runtime_error("cannot register the in-process WMI locator");
  }
  // Stored only once COM has accepted the factory; from here the global owns the creation
  // reference.
  registration.factory = factory;
}

}  // namespace tvx::test::wmi
