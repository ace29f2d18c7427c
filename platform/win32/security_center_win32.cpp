// The security center through WMI, and file version resources, on Windows.
// Every COM pointer, BSTR and VARIANT obtained here is owned by an object
// that releases it, so that no way out of an operation leaks one.

// windows.h comes first: the other Windows headers build on it.
#include <windows.h>

#include <oleauto.h>
#include <wbemidl.h>

// The interface's operations bear the names of the version functions, which
// windows.h turns into macros; the functions are called by their W names.
#undef GetFileVersionInfoSize
#undef GetFileVersionInfo
#undef VerQueryValue

#include <tvx/call_counts.h>
#include <tvx/scoped_handle.h>
#include <tvx/security_center.h>

#include <new>
#include <string>
#include <utility>

#include "kernel_handle.h"

namespace tvx::sc {
namespace {

// Only the pointer type changes, which works because wchar_t is 16 bits wide on Windows. Nothing
// is copied, so the result lives no longer than the text passed in.
const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// One reference to a COM object.
template <typename Interface>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { Reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  // Any reference already held is released first, because the callee overwrites the pointer
  // without looking at it and the old reference would be lost.
  Interface** receive() {
    Reset();
    return &pointer_;
  }
  // Hands the reference over to the caller.
  Interface* release() {
    // The pointer is cleared before it is returned, so the destructor finds null and the caller's
    // reference survives this object.
    Interface* pointer = pointer_;
    pointer_ = nullptr;
    return pointer;
  }
  void Reset() {
    if (pointer_ != nullptr) pointer_->Release();
    pointer_ = nullptr;
  }

 private:
  Interface* pointer_ = nullptr;
};

// A BSTR carries its length in front of its characters, so a plain string pointer can't stand in
// for one where COM expects it. The constructor allocates a copy, which may fail; callers test the
// object before using get(). They have already rejected null text, so a false result means that
// memory ran out.
class Bstr {
 public:
  explicit Bstr(const char16_t* text) : text_(::SysAllocString(Wide(text))) {}
  ~Bstr() { ::SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return text_; }
  explicit operator bool() const { return text_ != nullptr; }

 private:
  BSTR text_;
};

class Variant {
 public:
  // VariantInit must run before anything else touches the value: VariantClear in the destructor
  // reads the type tag to decide what to free, even when no call has filled the value.
  Variant() { ::VariantInit(&value_); }
  ~Variant() { ::VariantClear(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &value_; }
  const VARIANT& value() const { return value_; }

 private:
  VARIANT value_;
};

// A null BSTR counts as an empty string. The length comes from the BSTR itself, so characters
// after an embedded null are kept. The result is a copy and outlives the BSTR.
std::u16string FromBstr(BSTR text) {
  if (text == nullptr) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(text), ::SysStringLen(text));
}

// The handle types of the interface are the COM pointers themselves under another type. This cast
// and the two below undo the ones made in ConnectNamespace, ExecQuery and Next, so they hold only
// for handles that came from there.
IWbemServices* AsServices(WmiServices* services) { return reinterpret_cast<IWbemServices*>(services); }
IEnumWbemClassObject* AsEnumerator(WmiEnumerator* enumerator) {
  return reinterpret_cast<IEnumWbemClassObject*>(enumerator);
}
IWbemClassObject* AsObject(WmiObject* object) { return reinterpret_cast<IWbemClassObject*>(object); }

class WindowsSecurityCenter final : public SecurityCenter {
 public:
  // A thread that already entered this apartment gets a success code other than S_OK, and that
  // call too needs its own UninitializeThread.
  Result InitializeThread() override { return ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void UninitializeThread() override { ::CoUninitialize(); }

  Result ConnectNamespace(const char16_t* name_space, WmiServices** services) override {
    if (name_space == nullptr || services == nullptr) return kInvalidParameter;
    if (KeptForThisThread() && kept_.name_space == name_space) {
      kept_.services->AddRef();
      *services = reinterpret_cast<WmiServices*>(kept_.services);
      return kOk;
    }
    counts::Count(counts::kSecurityCenter);
    ComRef<IWbemLocator> locator;
    HRESULT result =
        ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                           IID_IWbemLocator, reinterpret_cast<void**>(locator.receive()));
    if (FAILED(result)) return result;
    const Bstr path(name_space);
    if (!path) return kOutOfMemory;
    ComRef<IWbemServices> connected;
    result = locator->ConnectServer(path.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    connected.receive());
    if (FAILED(result)) return result;
    if (connected.get() == nullptr) return kInvalidNamespace;
    Keep(name_space, connected.get());
    *services = reinterpret_cast<WmiServices*>(connected.release());
    return kOk;
  }

  Result ExecQuery(WmiServices* services, const char16_t* language, const char16_t* query, std::int32_t flags,
                   WmiEnumerator** enumerator) override {
    if (services == nullptr || language == nullptr || query == nullptr || enumerator == nullptr) {
      return kInvalidParameter;
    }
    const Bstr language_text(language);
    const Bstr query_text(query);
    if (!language_text || !query_text) return kOutOfMemory;
    ComRef<IEnumWbemClassObject> result_set;
    HRESULT result = AsServices(services)->ExecQuery(language_text.get(), query_text.get(), flags, nullptr,
                                                     result_set.receive());
    // A kept connection outlives the service behind it when that restarts:
    // the query is asked once more on a new connection, as a call that
    // connected afresh would have asked it.
    if (IsLostConnection(result) && KeptForThisThread() && AsServices(services) == kept_.services) {
      const std::u16string name_space = kept_.name_space;
      CloseKeptConnection();
      WmiServices* renewed = nullptr;
      if (ConnectNamespace(name_space.c_str(), &renewed) == kOk) {
        result = AsServices(renewed)->ExecQuery(language_text.get(), query_text.get(), flags, nullptr,
                                                result_set.receive());
        ReleaseServices(renewed);
      }
    }
    if (FAILED(result)) return result;
    if (result_set.get() == nullptr) return kInvalidQuery;
    *enumerator = reinterpret_cast<WmiEnumerator*>(result_set.release());
    return kOk;
  }

  void CloseKeptConnection() override {
    if (kept_.services == nullptr) return;
    // Objects of another thread's apartment, or of one that ended with its
    // thread, are not this thread's to release: that reference is left.
    if (KeptForThisThread()) {
      kept_.services->Release();
      ::CoUninitialize();
    }
    kept_ = KeptConnection{};
  }

  Result Next(WmiEnumerator* enumerator, std::int32_t timeout, WmiObject** object,
              std::uint32_t* returned) override {
    if (enumerator == nullptr || object == nullptr || returned == nullptr) return kInvalidParameter;
    *returned = 0;
    ComRef<IWbemClassObject> taken;
    ULONG count = 0;
    // Asks for one object at a time. Reaching the end and running out of time are both success
    // codes here, so FAILED doesn't catch them; the count does, and both come back as kFalse with
    // *returned at 0.
    const HRESULT result = AsEnumerator(enumerator)->Next(timeout, 1, taken.receive(), &count);
    if (FAILED(result)) return result;
    if (count == 0 || taken.get() == nullptr) return kFalse;
    *object = reinterpret_cast<WmiObject*>(taken.release());
    *returned = 1;
    return kOk;
  }

  PropertyRead GetPropertyText(WmiObject* object, const char16_t* name, std::u16string* text) override {
    if (object == nullptr || name == nullptr || *name == u'\0' || text == nullptr) {
      return PropertyRead::kUnavailable;
    }
    // The variant owns whatever Get stores in it, so the text must be copied out before this scope
    // ends.
    Variant value;
    if (FAILED(AsObject(object)->Get(Wide(name), 0, value.get(), nullptr, nullptr))) {
      return PropertyRead::kUnavailable;
    }
    const VARTYPE type = value.value().vt;
    if (type == VT_BSTR) {
      *text = FromBstr(value.value().bstrVal);
      return PropertyRead::kText;
    }
    // Empty, null and array values are refused before any conversion is tried. An array of strings
    // has the type VT_ARRAY | VT_BSTR, 0x2008, so it fails the equality test above and is caught
    // by the bit test here.
    if (type == VT_EMPTY || type == VT_NULL || (type & VT_ARRAY) != 0) return PropertyRead::kNotText;
    // Other scalars are converted into a second variant, leaving the original intact for its own
    // cleanup. A VT_I4 holding 266240, for example, comes back as the text "266240" with kText.
    Variant converted;
    if (FAILED(::VariantChangeType(converted.get(), value.get(), 0, VT_BSTR)) ||
        converted.value().vt != VT_BSTR) {
      return PropertyRead::kNotText;
    }
    *text = FromBstr(converted.value().bstrVal);
    return PropertyRead::kText;
  }

  void ReleaseObject(WmiObject* object) override {
    if (object != nullptr) AsObject(object)->Release();
  }
  void ReleaseEnumerator(WmiEnumerator* enumerator) override {
    if (enumerator != nullptr) AsEnumerator(enumerator)->Release();
  }
  void ReleaseServices(WmiServices* services) override {
    if (services != nullptr) AsServices(services)->Release();
  }

  // First of three steps: the caller allocates a buffer of this size, fills it with
  // GetFileVersionInfo and searches it with VerQueryValue. Zero means there is nothing to read,
  // whether the path is null or the system call failed.
  std::uint32_t GetFileVersionInfoSize(const char16_t* path) override {
    if (path == nullptr) return 0;
    DWORD ignored = 0;
    return ::GetFileVersionInfoSizeW(Wide(path), &ignored);
  }

  bool GetFileVersionInfo(const char16_t* path, std::uint32_t size, void* data) override {
    if (path == nullptr || data == nullptr || size == 0) return false;
    return ::GetFileVersionInfoW(Wide(path), 0, size, data) != FALSE;
  }

  bool VerQueryValue(const void* data, const char16_t* sub_block, const void** value,
                     std::uint32_t* length) override {
    if (data == nullptr || sub_block == nullptr || value == nullptr || length == nullptr) return false;
    // The system call writes to locals, so the caller's outputs stay untouched on failure. The
    // pointer found leads into the caller's data block rather than to a copy, so it is valid only
    // while that block is.
    void* found = nullptr;
    UINT found_length = 0;
    if (!::VerQueryValueW(data, Wide(sub_block), &found, &found_length) || found == nullptr) return false;
    *value = found;
    *length = found_length;
    return true;
  }

 private:
  // A connection kept for later calls: connecting (creating the locator,
  // reaching the namespace) costs far more than a query, and each query reads
  // the security center as it is then. COM objects belong to the apartment of
  // the thread that made them, so the connection serves that thread alone;
  // it holds an initialisation of COM on that thread of its own, so that the
  // balanced initialisation of each call does not end the apartment under
  // it. Not released when the module unloads: at process exit COM may be
  // gone already.
  struct KeptConnection {
    // The thread that made the connection, by its identifier and by a
    // handle. The system gives the identifier of a thread that ended to a
    // new one once no handle holds the old one, so while the handle is held
    // the identifier names that thread alone; the handle also tells whether
    // it ended.
    DWORD thread = 0;
    win32::KernelHandle thread_handle;
    std::u16string name_space;
    IWbemServices* services = nullptr;
  };

  bool KeptThreadRunning() const {
    return kept_.thread_handle && ::WaitForSingleObject(kept_.thread_handle.get(), 0) == WAIT_TIMEOUT;
  }
  // Whether the kept connection belongs to the calling thread.
  bool KeptForThisThread() const {
    return kept_.services != nullptr && kept_.thread == ::GetCurrentThreadId();
  }

  // Keeps services for later calls of this thread, in place of a connection
  // the thread kept before or one of a thread that ended; a connection of
  // another running thread stays.
  void Keep(const char16_t* name_space, IWbemServices* services) {
    if (kept_.services != nullptr && kept_.thread != ::GetCurrentThreadId() && KeptThreadRunning()) return;
    CloseKeptConnection();
    win32::KernelHandle thread(::OpenThread(SYNCHRONIZE, FALSE, ::GetCurrentThreadId()));
    if (!thread) return;
    HRESULT apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (apartment == RPC_E_CHANGED_MODE) apartment = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(apartment)) return;
    try {
      kept_.name_space = name_space;
    } catch (const std::bad_alloc&) {
      ::CoUninitialize();
      kept_ = KeptConnection{};
      return;
    }
    services->AddRef();
    kept_.services = services;
    kept_.thread = ::GetCurrentThreadId();
    kept_.thread_handle = std::move(thread);
  }

  // Answers of a connection whose server went away.
  static bool IsLostConnection(HRESULT result) {
    return result == RPC_E_DISCONNECTED || result == CO_E_OBJNOTCONNECTED ||
           result == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) ||
           result == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) ||
           result == static_cast<HRESULT>(WBEM_E_TRANSPORT_FAILURE);
  }

  KeptConnection kept_;
};

}  // namespace

SecurityCenter& Platform() {
  // Built on the first call, which the language makes safe even when several threads arrive
  // together. Every caller shares this one object.
  static WindowsSecurityCenter center;
  return center;
}

}  // namespace tvx::sc
