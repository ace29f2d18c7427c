// An in-process WMI for the Windows build's tests and for the test build's
// avconfig.exe: a class object registered for CLSID_WbemLocator in this
// process, whose locator, services, enumerators and objects serve antivirus
// products from a source of the test's choosing. The module's own WMI client
// code (platform/win32/security_center_win32.cpp) runs against it unchanged.
#pragma once

#include <windows.h>

#include <oleauto.h>
#include <wbemidl.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::test::wmi {

// A WMI status as the HRESULT it is (the enumeration's failure values do not
// fit its underlying type).
constexpr HRESULT Wbem(WBEMSTATUS status) { return static_cast<HRESULT>(status); }

// One property of an object, as IWbemClassObject::Get hands it over.
struct Property {
  std::wstring name;
  VARTYPE type = VT_BSTR;    // VT_BSTR, VT_I4, VT_UI4, VT_I8, VT_UI8, VT_NULL, or an empty VT_ARRAY of a type
  std::wstring text;         // VT_BSTR
  std::uint64_t number = 0;  // the integer types (bits of a signed one)
};

struct Product {
  std::vector<Property> properties;
};

// What a query of a namespace yields.
struct Answer {
  HRESULT query = S_OK;  // what ExecQuery returns
  std::vector<Product> products;
  // The walk stops after this many products with this result (a failure, or
  // WBEM_S_TIMEDOUT with nothing returned) instead of ending with WBEM_S_FALSE.
  std::size_t stop_after = std::numeric_limits<std::size_t>::max();
  HRESULT stop = WBEM_S_FALSE;
};

class ProductSource {
 public:
  virtual ~ProductSource() = default;
  // ConnectServer's answer for a namespace path as the caller gave it.
  virtual HRESULT Connect(std::wstring_view name_space) = 0;
  // The answer of one ExecQuery on a namespace that was connected.
  virtual Answer Query(std::wstring_view name_space, std::wstring_view language, std::wstring_view query) = 0;
};

// The products of the emulation keys (HKEY_LOCAL_MACHINE
// SOFTWARE\Trevaux\Emulation\SecurityCenter2 and \SecurityCenter), read at
// each connection and query with the meaning the stand-in of the builds
// without Windows gives them: a namespace whose key is missing cannot be
// connected; string values are strings (up to their first NUL), DWORD and
// QWORD values unsigned numbers, every other type a value that does not
// convert to text.
ProductSource& EmulationKeys();

// A fixed table of namespaces, counting the calls it answers.
class TableSource : public ProductSource {
 public:
  struct Namespace {
    std::wstring path;  // compared without regard to case
    HRESULT connect = S_OK;
    Answer answer;
  };
  std::vector<Namespace> namespaces;
  int connects = 0;
  int queries = 0;
  // The next failing_queries queries fail with query_failure.
  int failing_queries = 0;
  HRESULT query_failure = S_OK;

  HRESULT Connect(std::wstring_view name_space) override;
  Answer Query(std::wstring_view name_space, std::wstring_view language, std::wstring_view query) override;
};

// Makes source (null: the system's own WMI) what CoCreateInstance of
// CLSID_WbemLocator gives in this process from now on, replacing the source
// served before. The caller's thread must have initialised COM. Lets go of
// the connection that the module of this process kept, so that its next
// enumeration connects to the new source. The source must outlive its
// service.
void ServeProducts(ProductSource* source);

}  // namespace tvx::test::wmi
