// The operating system's security center and file version resources, as
// narrow as the product enumeration needs them. The shape follows the Win32
// operations they stand for, one to one:
//
//   InitializeThread / UninitializeThread   CoInitializeEx (apartment) / CoUninitialize
//   ConnectNamespace                        CoCreateInstance(WbemLocator) + ConnectServer
//   ExecQuery                               IWbemServices::ExecQuery
//   Next                                    IEnumWbemClassObject::Next
//   GetPropertyText                         IWbemClassObject::Get (+ conversion to a string)
//   Release*                                IUnknown::Release
//   GetFileVersionInfoSize / GetFileVersionInfo / VerQueryValue
//                                           the version functions of the same names
//
// Results are HRESULT values (negative on failure) unless said otherwise.
// The build links exactly one implementation of Platform(); tests may hand
// the module another implementation of the same class.
#pragma once

#include <cstdint>
#include <string>

namespace tvx::sc {

// Opaque handles; each implementation gives them its own meaning.
struct WmiServices;
struct WmiEnumerator;
struct WmiObject;

// An HRESULT: 32 bits, negative on failure.
using Result = std::int32_t;

// HRESULT values used here.
enum : Result {
  kOk = 0,                                               // S_OK, WBEM_S_NO_ERROR
  kFalse = 1,                                            // S_FALSE, WBEM_S_FALSE
  kChangedMode = static_cast<Result>(0x80010106u),       // RPC_E_CHANGED_MODE
  kOutOfMemory = static_cast<Result>(0x8007000Eu),       // E_OUTOFMEMORY
  kInvalidParameter = static_cast<Result>(0x80041008u),  // WBEM_E_INVALID_PARAMETER
  kInvalidNamespace = static_cast<Result>(0x8004100Eu),  // WBEM_E_INVALID_NAMESPACE
  kInvalidClass = static_cast<Result>(0x80041010u),      // WBEM_E_INVALID_CLASS
  kInvalidQuery = static_cast<Result>(0x80041017u),      // WBEM_E_INVALID_QUERY
  kInvalidQueryType = static_cast<Result>(0x80041018u),  // WBEM_E_INVALID_QUERY_TYPE
};

// WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY.
inline constexpr std::int32_t kQueryForwardOnlyImmediate = 0x30;
// WBEM_INFINITE.
inline constexpr std::int32_t kInfiniteWait = -1;

enum class PropertyRead {
  kText,         // the property's value as text
  kUnavailable,  // the object has no such property, or it cannot be read
  kNotText,      // present, but its value cannot be converted to text (a null value, an array)
};

class SecurityCenter {
 public:
  virtual ~SecurityCenter() = default;

  // COM for the calling thread, apartment model. S_OK or S_FALSE (already
  // initialised) must be balanced by UninitializeThread; a failure (such as
  // kChangedMode) must not.
  virtual Result InitializeThread() = 0;
  virtual void UninitializeThread() = 0;

  // Connects to a WMI namespace such as "\\.\root\SecurityCenter2" with no
  // user, password, locale, authority or context and security flags 0. The
  // locator used for it is released before returning. *services is set only
  // on success. An implementation may keep a connection for later calls of
  // the same thread to the same namespace; each query still reads the
  // namespace as it is then.
  virtual Result ConnectNamespace(const char16_t* name_space, WmiServices** services) = 0;
  // *enumerator is set only on success.
  virtual Result ExecQuery(WmiServices* services, const char16_t* language, const char16_t* query,
                           std::int32_t flags, WmiEnumerator** enumerator) = 0;
  // Takes one object. kOk with *returned 1, or kFalse with *returned 0 at the
  // end; *object is set only when one is returned.
  virtual Result Next(WmiEnumerator* enumerator, std::int32_t timeout, WmiObject** object,
                      std::uint32_t* returned) = 0;
  // A string property is taken as it is, any other kind converted to a
  // string; *text is set only for PropertyRead::kText.
  virtual PropertyRead GetPropertyText(WmiObject* object, const char16_t* name, std::u16string* text) = 0;
  virtual void ReleaseObject(WmiObject* object) = 0;
  virtual void ReleaseEnumerator(WmiEnumerator* enumerator) = 0;
  virtual void ReleaseServices(WmiServices* services) = 0;

  // Bytes of the file's version resource; 0 when it has none or cannot be
  // read.
  virtual std::uint32_t GetFileVersionInfoSize(const char16_t* path) = 0;
  // Copies the version resource into data (size bytes); false on failure.
  virtual bool GetFileVersionInfo(const char16_t* path, std::uint32_t size, void* data) = 0;
  // Looks sub_block up in a resource filled by GetFileVersionInfo; *value
  // points into it. "\VarFileInfo\Translation" gives pairs of 16-bit language
  // and code page (length in bytes); "\StringFileInfo\<block>\<name>" gives a
  // UTF-16 string (length in characters). Block names compare without regard
  // to case. False when there is no such entry.
  virtual bool VerQueryValue(const void* data, const char16_t* sub_block, const void** value,
                             std::uint32_t* length) = 0;

  // Lets go of a connection kept between calls, so that the next
  // ConnectNamespace connects afresh (a test that puts another WMI in place,
  // say). Must run on the thread that connected. An implementation that
  // keeps nothing has nothing to do.
  virtual void CloseKeptConnection() {}
};

// The implementation this build was linked with.
SecurityCenter& Platform();

}  // namespace tvx::sc
